#include <mach-o/dyld.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <thread>
#include <vector>

#include "instance/platform.hpp"

namespace vh {

const std::string& programName();

std::string selfPath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return programName();
  std::string p(buf.data());
  if (!p.empty() && p[0] != '/') {
    // Relative to the working directory at start, without a leading "./".
    if (p.rfind("./", 0) == 0) p = p.substr(2);
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd)) p = std::string(cwd) + "/" + p;
  }
  char resolved[PATH_MAX];
  if (::realpath(p.c_str(), resolved)) return resolved;
  return p;
}

void openURL(const std::string& url) {
  auto pid = spawnDetached("/usr/bin/open", {url});
  if (pid) {
    pid_t child = *pid;
    std::thread([child] { ::waitpid(child, nullptr, 0); }).detach();
  }
}

}  // namespace vh
