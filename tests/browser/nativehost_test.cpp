#include "browser/nativehost.hpp"

#include <gtest/gtest.h>

#include "instance/state.hpp"
#include "support/fakecontrol.hpp"
#include "support/proc.hpp"

namespace vh {
namespace {

// The slash at the end is part of the origin; without it the caller is refused.
const std::string kOrigin = "chrome-extension://pgmdakhobfenlcjipgmdakhobfenlcji/";
// Parentheses are needed here: with braces the string would hold the two characters "@a" instead
// of 64 letters.
const std::string kToken(64, 'a');

// Four length bytes, lowest first, then the payload. The shifts give the same order on any
// machine: 65537 becomes 01 00 01 00. It is written separately from frameNativeMsg so that the two
// can be checked against each other.
std::string frame(std::string_view payload) {
  std::string out;
  uint32_t n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return out.append(payload);
}

// A length without its payload, for announcing more bytes than will follow.
std::string lengthOnly(uint32_t n) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return out;
}

// A JSON object of exactly n bytes.
std::string objectOfSize(size_t n) {
  // The head takes 23 bytes and the ending 2, so 65536 leaves 65511 for padding. n must be at
  // least 25, or the unsigned subtraction wraps around.
  std::string head = R"({"cmd":"status","pad":")";
  return head + std::string(n - head.size() - 2, 'x') + "\"}";
}

// The limit of 65536 bytes is inclusive and a length of 0 is refused. The 65537 case carries its
// full payload, so only its size can be the reason. null passes at this level although it is not
// an object, and blanks after the value are accepted while a second value is not.
TEST(NativeFrame, ReadRules) {
  struct Case {
    std::string name, bytes;
    bool ok;
  } cases[] = {
      {"object", frame(R"({"cmd":"hello"})"), true},
      {"null", frame("null"), true},
      {"trailing blanks", frame("{} \n"), true},
      {"65536 bytes", frame(objectOfSize(65536)), true},
      {"empty input", "", false},
      {"short length", std::string("\x02\x00", 2), false},
      {"length 0", lengthOnly(0), false},
      {"length 65537", frame(objectOfSize(65537)), false},
      {"payload cut short", lengthOnly(10) + "{}", false},
      {"array", frame("[1]"), false},
      {"number", frame("5"), false},
      {"text after object", frame(R"({"a":1}x)"), false},
      {"two objects", frame("{}{}"), false},
      {"malformed", frame(R"({"a":)"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseNativeMsg(c.bytes).has_value(), c.ok) << c.name;
  EXPECT_EQ(parseNativeMsg(lengthOnly(0)).error(), "message size");
}

// The length counts the escaped bytes. This body is 32 bytes long, where the plain characters
// would make 17, so the prefix must be taken after serialising.
TEST(NativeFrame, WriteIsLittleEndianCompactSorted) {
  Json v = {{"z", 1}, {"a", "<&>"}};
  std::string f = frameNativeMsg(v);
  std::string body = R"({"a":"\u003c\u0026\u003e","z":1})";
  EXPECT_EQ(f, frame(body));
}

class NativeHost : public ::testing::Test {
 protected:
  test::RunResult host(std::vector<std::string> args, const std::string& input,
                       std::optional<std::string> extraIDs = std::nullopt) {
    args.insert(args.begin(), VH_BINARY);
    return test::run(args,
                     {{"HOME", dir / "home"}, {"QVVH_CONFIG_DIR", dir / "cfg"}, {"QVVH_EXTRA_EXTENSION_IDS", extraIDs}},
                     input);
  }
  // The reply on standard output must be exactly one frame.
  Json reply(const test::RunResult& r) {
    auto j = parseNativeMsg(r.out);
    EXPECT_TRUE(j) << r.out;
    if (!j) return Json();
    EXPECT_EQ(r.out.size(), 4 + jsonCompact(*j).size());
    return *j;
  }
  // A state file that names a live process of the program.
  void publish(int port) {
    setenv("QVVH_CONFIG_DIR", (dir / "cfg").c_str(), 1);
    ASSERT_TRUE(writeState(State{"1.0.1", standIn.pid(), 17890, port, kToken, std::string(32, 'k'), 1}));
    unsetenv("QVVH_CONFIG_DIR");
  }
  test::TempDir dir;
  test::HelperStandIn standIn;
};

// Entries are split at commas and trimmed of blanks and tabs, and empty ones are dropped without a
// message. A valid ID has exactly 32 letters from a to p and is returned once, leaving out the
// product's own. A refused entry is quoted in its message with quotes and control characters
// turned into "?", and cut to 64 characters plus "..." when longer.
TEST(ExtraExtensionIDs, Parsing) {
  const std::string a(32, 'a'), p(32, 'p'), mixed = "abcdefghijklmnopabcdefghijklmnop";
  auto refused = [](const std::string& shown) {
    return "QVVH_EXTRA_EXTENSION_IDS: ignored \"" + shown + "\": an extension ID is 32 letters from a to p";
  };
  struct Case {
    std::string value;
    std::vector<std::string> ids, messages;
  } cases[] = {
      {"", {}, {}},
      {a, {a}, {}},
      {a + "," + p + "," + mixed, {a, p, mixed}, {}},
      {" " + a + "\t, " + p + " ", {a, p}, {}},
      {",," + a + ",", {a}, {}},                       // empty entries carry nothing
      {a + "," + a + "," + kExtensionID, {a}, {}},  // each ID once, the product's not again
      // One bad entry drops only itself.
      {a + ",x," + p, {a, p}, {refused("x")}},
      {std::string(31, 'a'), {}, {refused(std::string(31, 'a'))}},
      {std::string(33, 'a'), {}, {refused(std::string(33, 'a'))}},
      {std::string(31, 'a') + "q", {}, {refused(std::string(31, 'a') + "q")}},
      {std::string(32, 'A'), {}, {refused(std::string(32, 'A'))}},
      {"chrome-extension://" + a + "/", {}, {refused("chrome-extension://" + a + "/")}},
      {std::string(16, 'a') + " " + std::string(15, 'a'), {}, {refused(std::string(16, 'a') + " " + std::string(15, 'a'))}},
      // What is shown is kept to one short, plain line.
      {"a\"b\nc\x01", {}, {refused("a?b?c?")}},
      {std::string(100, 'z'), {}, {refused(std::string(64, 'z') + "...")}},
  };
  for (const auto& c : cases) {
    auto r = parseExtraExtensionIDs(c.value);
    EXPECT_EQ(r.ids, c.ids) << c.value;
    EXPECT_EQ(r.messages, c.messages) << c.value;
  }
}

// The origin has to match as a whole, slash included, and only the first one among the arguments
// is considered. Origins named in the environment are added to the product's own and do not
// replace it.
TEST_F(NativeHost, CallerChecks) {
  const std::string dev = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> extra;
    bool allowed;
    std::string err;
  } cases[] = {
      {{"chrome-extension://pgmdakhobfenlcjipgmdakhobfenlcji"}, {}, false, ""},  // no trailing slash
      {{"chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/"}, {}, false, ""},
      {{"chrome-extension://"}, {}, false, ""},
      {{"chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/", kOrigin}, {}, false, ""},  // only the first counts
      {{kOrigin, "chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/"}, {}, true, ""},
      {{"--version", kOrigin}, {}, true, ""},  // the native host comes before every option
      // A development copy under another ID, named in the environment.
      {{dev}, {}, false, ""},
      {{dev}, "abcdefghijklmnopabcdefghijklmnop", true, ""},
      {{dev}, "pppppppppppppppppppppppppppppppp,abcdefghijklmnopabcdefghijklmnop", true, ""},
      {{kOrigin}, "abcdefghijklmnopabcdefghijklmnop", true, ""},
      {{dev}, "abcdefghijklmnopabcdefghijklmnoq",
       false, "QVVH_EXTRA_EXTENSION_IDS: ignored \"abcdefghijklmnopabcdefghijklmnoq\": an extension ID is 32 "
              "letters from a to p\n"},
      {{dev}, "bad,abcdefghijklmnopabcdefghijklmnop", true,
       "QVVH_EXTRA_EXTENSION_IDS: ignored \"bad\": an extension ID is 32 letters from a to p\n"},
      {{"chrome-extension://abcdefghijklmnopabcdefghijklmnop"}, "abcdefghijklmnopabcdefghijklmnop", false, ""},
  };
  for (const auto& c : cases) {
    // Empty input: an allowed caller gets "bad message", a refused one is never read from.
    auto r = host(c.args, "", c.extra);
    EXPECT_EQ(r.status, 1);
    Json j = reply(r);
    EXPECT_EQ(jsonCompact(j), c.allowed ? R"({"error":"bad message","ok":false})"
                                        : R"({"error":"caller not allowed","ok":false})")
        << c.args[0] << " " << c.extra.value_or("(unset)");
    // Complaints about the ID list go to standard error, since standard output may carry nothing
    // but the frame. The exact match also shows that an accepted list stays silent.
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(NativeHost, BadMessages) {
  // The fourth input promises 100 bytes and ends after 2, so the program must notice the end of
  // input. All of these get the same answer, which does not tell which rule was broken.
  for (std::string input : {std::string(), lengthOnly(0), frame(objectOfSize(65537)), lengthOnly(100) + "{}",
                            frame("[]"), frame("{} x")}) {
    auto r = host({kOrigin}, input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(jsonCompact(reply(r)), R"({"error":"bad message","ok":false})");
  }
}

TEST_F(NativeHost, CommandsReachTheControlApi) {
  test::FakeControl fake([](const test::SeenRequest& r) {
    if (r.path == "/api/prove") return test::proveAnswer(r, kToken);
    if (r.headers.count("x-qv-token") == 0 || r.headers.at("x-qv-token") != kToken) return test::FakeAnswer{401, "{}"};
    return test::FakeAnswer{r.path == "/api/upstream" ? 400 : 200,
                            R"({"path":")" + r.path + R"(","ok":true,"z":{"y":1,"b":2}})"};
  });
  publish(fake.port());
  struct Case {
    std::string msg;
    std::string method, path, body;  // the call after the proof; empty: no call
    std::string reply;
  } cases[] = {
      {R"({"cmd":"hello"})", "GET", "/api/status", "", R"({"ok":true,"path":"/api/status","z":{"b":2,"y":1}})"},
      {R"({"cmd":"status","extra":1})", "GET", "/api/status", "", ""},
      {R"({"cmd":"openui"})", "GET", "/api/status", "", ""},
      {R"({"cmd":"set","upstream":{"type":"http","port":8080,"host":"p&q"}})", "POST", "/api/upstream",
       R"({"host":"p\u0026q","port":8080,"type":"http"})", R"({"ok":true,"path":"/api/upstream","z":{"b":2,"y":1}})"},
      {R"({"cmd":"set","upstream":"socks5://x"})", "", "", "", R"({"error":"missing upstream","ok":false,"version":"1.0.1"})"},
      {R"({"cmd":"set"})", "", "", "", R"({"error":"missing upstream","ok":false,"version":"1.0.1"})"},
      {R"({"cmd":"clear"})", "POST", "/api/clear", "{}", ""},
      {R"({"cmd":"autostart","enabled":true})", "POST", "/api/autostart", R"({"enabled":true})", ""},
      {R"({"cmd":"autostart","enabled":"yes"})", "POST", "/api/autostart", R"({"enabled":false})", ""},
      {R"({"cmd":"autostart"})", "POST", "/api/autostart", R"({"enabled":false})", ""},
      {R"({"cmd":"Hello"})", "", "", "", R"({"error":"unknown command","ok":false,"version":"1.0.1"})"},
      {R"({"cmd":5})", "", "", "", R"({"error":"unknown command","ok":false,"version":"1.0.1"})"},
      {"null", "", "", "", R"({"error":"unknown command","ok":false,"version":"1.0.1"})"},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    auto r = host({kOrigin}, frame(c.msg));
    EXPECT_EQ(r.status, 0) << c.msg;
    Json j = reply(r);
    if (!c.reply.empty()) {
      EXPECT_EQ(jsonCompact(j), c.reply) << c.msg;
    }
    auto reqs = fake.requests();
    ASSERT_GT(reqs.size(), seen) << c.msg;
    EXPECT_EQ(reqs[seen].path, "/api/prove") << c.msg;  // the helper is made sure of first, whatever the command
    EXPECT_EQ(reqs[seen].headers.count("x-qv-token"), 0u) << c.msg;
    size_t calls = reqs.size() - seen - 1;
    if (c.path.empty()) {
      EXPECT_EQ(calls, 0u) << c.msg;
    } else {
      ASSERT_EQ(calls, 1u) << c.msg;
      EXPECT_EQ(reqs[seen + 1].method, c.method);
      EXPECT_EQ(reqs[seen + 1].path, c.path);
      EXPECT_EQ(reqs[seen + 1].body, c.body) << c.msg;
      EXPECT_EQ(reqs[seen + 1].headers["x-qv-token"], kToken) << c.msg;
    }
    seen = reqs.size();
  }
}

TEST_F(NativeHost, HelperThatDoesNotAnswerProperly) {
  test::FakeControl fake([](const test::SeenRequest& r) {
    if (r.path == "/api/prove") return test::proveAnswer(r, kToken);
    return test::FakeAnswer{200, "<html>not json</html>"};
  });
  publish(fake.port());
  auto r = host({kOrigin}, frame(R"({"cmd":"status"})"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(jsonCompact(reply(r)), R"({"error":"helper did not answer","ok":false,"version":"1.0.1"})");
}

}  // namespace
}  // namespace vh
