// The manual page and --help list the same options with the same words.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>

#include "support/proc.hpp"

namespace vh {
namespace {

const std::string kPage = std::string(VH_SOURCE_DIR) + "/doc/vantry-helper.1";

std::set<std::string> optionsIn(const std::string& text) {
  static const std::regex opt(R"((^|[\s,])(--?[a-z][a-z-]*))");
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), opt), end; it != end; ++it) out.insert((*it)[2]);
  return out;
}

// The OPTIONS section of the page: each tag (the line after .TP) and the text under it, with the
// roff escapes and font macros taken off.
std::vector<std::pair<std::string, std::string>> pageOptions() {
  std::istringstream in(test::slurp(kPage));
  std::vector<std::pair<std::string, std::string>> items;
  bool inOptions = false, tagNext = false;
  auto plain = [](std::string s) {
    s = std::regex_replace(s, std::regex(R"(^\.(B|BR|I|IR|RB)\s+)"), "");
    s = std::regex_replace(s, std::regex(R"(\\-)"), "-");
    s = std::regex_replace(s, std::regex(R"(")"), "");
    return std::regex_replace(s, std::regex(R"(\s+,)"), ",");
  };
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(".SH", 0) == 0) {
      inOptions = line == ".SH OPTIONS";
      continue;
    }
    if (!inOptions) continue;
    if (line == ".TP") {
      tagNext = true;
    } else if (line.rfind(".PP", 0) == 0) {
      break;
    } else if (tagNext) {
      items.push_back({plain(line), ""});
      tagNext = false;
    } else if (!items.empty()) {
      items.back().second += (items.back().second.empty() ? "" : " ") + plain(line);
    }
  }
  return items;
}

TEST(ManualPage, ListsTheOptionsOfHelpInItsWords) {
  auto help = test::run({VH_BINARY, "--help"});
  ASSERT_EQ(help.status, 0);
  auto items = pageOptions();
  ASSERT_FALSE(items.empty()) << "no OPTIONS section in " << kPage;
  std::string tags;
  for (auto& [tag, text] : items) tags += tag + "\n";

  // Every usage line's option is a tag of the page, and its description is the page's text.
  std::istringstream lines(help.out);
  std::string line;
  std::getline(lines, line);  // name and version
  static const std::regex usageLine(R"(^  (\(no arguments\)|--[a-z-]+(?: --[a-z-]+)?)(?:\s{2,}(.*))?$)");
  int seen = 0;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, usageLine)) << line;
    ++seen;
    const std::string opt = m[1], desc = m[2];
    auto it = std::find_if(items.begin(), items.end(), [&](const auto& i) {
      return i.first == opt || i.first.rfind(opt + ",", 0) == 0;
    });
    ASSERT_NE(it, items.end()) << opt << " is not in the manual page";
    if (!desc.empty()) {
      EXPECT_EQ(it->second, desc) << opt;
    }
  }
  EXPECT_GE(seen, 9);

  // The page's other options are the short and help forms the usage text leaves out on purpose.
  std::set<std::string> extra;
  const auto inHelp = optionsIn(help.out);
  for (const auto& o : optionsIn(tags))
    if (!inHelp.count(o)) extra.insert(o);
  EXPECT_EQ(extra, (std::set<std::string>{"--help", "-h", "-v"}));
}

std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string d; std::getline(dirs, d, ':');)
    if (!d.empty() && ::access((d + "/" + name).c_str(), X_OK) == 0) return d + "/" + name;
  return "";
}

// man formats the page without a warning (Debian's lintian runs the same check).
TEST(ManualPage, FormatsWithoutWarnings) {
  const std::string man = onPath("man");
  if (man.empty()) GTEST_SKIP() << "man is not installed";
  auto r = test::run({man, "--warnings", "-l", "-Tutf8", "-Z", kPage}, {{"MANWIDTH", "80"}, {"LC_ALL", "C.UTF-8"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace vh
