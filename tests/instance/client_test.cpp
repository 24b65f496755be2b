#include "instance/client.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "common/secret.hpp"
#include "instance/helperlock.hpp"
#include "instance/platform.hpp"
#include "support/fakecontrol.hpp"
#include "support/proc.hpp"
#include "support/procscan.hpp"
#include "support/squatter.hpp"

namespace vh {
namespace {

using namespace std::chrono_literals;

const std::string kToken(64, 'c');

using test::kSystemTellsProgram;

class ClientSide : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QVVH_CONFIG_DIR", dir.path().c_str(), 1);
    saved = clientLimits();
  }
  void TearDown() override {
    unsetenv("QVVH_CONFIG_DIR");
    clientLimits() = saved;
  }
  // A state file whose process is, by default, a live one of the helper's program.
  void publish(int controlPort, const std::string& token = kToken, std::optional<int64_t> pid = std::nullopt) {
    ASSERT_TRUE(writeState(State{"1.0.1", pid.value_or(standIn.pid()), 17890, controlPort, token,
                                 std::string(32, 'u'), 1}));
  }
  ProvenState proven(int controlPort) {
    publish(controlPort);
    auto st = aliveState();
    EXPECT_TRUE(st);
    if (!st) throw std::runtime_error("no helper proved itself");
    return *st;
  }
  test::TempDir dir;
  test::HelperStandIn standIn;
  ClientLimits saved;
};

// Proves itself and answers the token-guarded routes only with the right token, as the helper does.
test::FakeAnswer helperLike(const test::SeenRequest& r) {
  if (r.path == "/api/prove") return test::proveAnswer(r, kToken);
  auto it = r.headers.find("x-qv-token");
  if (it == r.headers.end() || it->second != kToken) return {401, R"({"error":"unauthorized","ok":false})"};
  if (r.path == "/api/ping") return {200, R"({"ok":true,"version":"1.0.1"})"};
  return {200, R"({"ok":true})"};
}

// A helper that predates the proof: an unknown route under /api/ without the token is a 401.
test::FakeAnswer olderHelper(const test::SeenRequest& r) {
  auto it = r.headers.find("x-qv-token");
  if (it == r.headers.end() || it->second != kToken) return {401, R"({"error":"unauthorized","ok":false})"};
  if (r.path == "/api/ping") return {200, R"({"ok":true,"version":"1.0.0"})"};
  return {200, R"({"ok":true})"};
}

size_t carrying(const std::vector<test::SeenRequest>& reqs, const std::string& secret) {
  size_t n = 0;
  for (const auto& r : reqs) n += test::carries(r, secret);
  return n;
}

TEST_F(ClientSide, AliveCheckAsksForAProofWithoutTheToken) {
  test::FakeControl fake(helperLike);
  EXPECT_FALSE(aliveState());  // no state file: nothing sent
  publish(fake.port(), "");
  EXPECT_FALSE(aliveState());  // incomplete: nothing sent
  EXPECT_TRUE(fake.requests().empty());

  publish(fake.port());
  auto st = aliveState();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state().controlPort, fake.port());
  EXPECT_TRUE(aliveState());
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::set<std::string> challenges;
  for (auto& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/api/prove");
    EXPECT_EQ(r.headers.count("x-qv-token"), 0u);
    EXPECT_TRUE(isChallenge(r.headers["x-qv-challenge"])) << r.headers["x-qv-challenge"];
    EXPECT_EQ(r.headers["host"], "127.0.0.1:" + std::to_string(fake.port()));
    EXPECT_EQ(r.body, "");
    challenges.insert(r.headers["x-qv-challenge"]);
  }
  EXPECT_EQ(challenges.size(), 2u);  // fresh every time, so an old answer proves nothing
  EXPECT_EQ(carrying(reqs, kToken), 0u);

  publish(fake.port(), std::string(64, 'd'));  // port now owned by a helper with another token
  EXPECT_FALSE(aliveState());

  publish(test::freePort());  // nothing listens
  EXPECT_FALSE(aliveState());
  publish(70000 + fake.port());  // no port at all (never wrapped onto a real one)
  EXPECT_FALSE(aliveState());
}

TEST_F(ClientSide, OnlyAProofOfThisChallengeUnderThisTokenCounts) {
  // A proof seen once, replayed by whoever listens now.
  std::string seenChallenge, seenProof;
  {
    test::FakeControl honest([&](const test::SeenRequest& r) {
      auto a = test::proveAnswer(r, kToken);
      seenChallenge = r.headers.at("x-qv-challenge");
      seenProof = aliveProof(kToken, seenChallenge);
      return a;
    });
    publish(honest.port());
    ASSERT_TRUE(aliveState());
  }
  auto body = [](const std::string& proof) { return R"({"ok":true,"proof":")" + proof + R"(","version":"1.0.1"})"; };
  // An answer of 200 whose proof is made from the challenge the request bore.
  auto from = [&](std::function<std::string(const std::string&)> proof, int status = 200) {
    return [=](const test::SeenRequest& r) { return test::FakeAnswer{status, body(proof(r.headers.at("x-qv-challenge")))}; };
  };
  auto fixed = [](int status, std::string text) {
    return [=](const test::SeenRequest&) { return test::FakeAnswer{status, text}; };
  };
  const std::string otherToken(64, 'd');
  struct Case {
    std::string name;
    std::function<test::FakeAnswer(const test::SeenRequest&)> answer;
  } cases[] = {
      {"200 to everything", fixed(200, R"({"ok":true})")},
      {"empty 200", fixed(200, "")},
      {"not JSON", fixed(200, "proof")},
      {"an older helper (401)", olderHelper},
      {"404", fixed(404, R"({"error":"not found","ok":false})")},
      {"proof as a number", fixed(200, R"({"ok":true,"proof":1})")},
      {"replayed proof", fixed(200, body(seenProof))},
      {"challenge echoed", from([](const std::string& c) { return c; })},
      {"proof under another token", from([&](const std::string& c) { return aliveProof(otherToken, c); })},
      {"plain HMAC of the challenge", from([](const std::string& c) { return hmacSha256Hex(kToken, c); })},
      {"proof cut short", from([](const std::string& c) { return aliveProof(kToken, c).substr(0, 63); })},
      {"proof in capitals", from([](const std::string& c) {
         std::string p = aliveProof(kToken, c);
         for (auto& ch : p) ch = static_cast<char>(::toupper(ch));
         return p;
       })},
      {"right proof, status 201", from([](const std::string& c) { return aliveProof(kToken, c); }, 201)},
  };
  for (const auto& c : cases) {
    test::FakeControl fake(c.answer);
    publish(fake.port());
    EXPECT_FALSE(aliveState()) << c.name;
    auto reqs = fake.requests();
    EXPECT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(carrying(reqs, kToken), 0u) << c.name;
    for (auto& r : reqs) EXPECT_EQ(r.path, "/api/prove") << c.name;
  }
}

TEST_F(ClientSide, TheStateFilesProcessDecidesBeforeAnyRequest) {
  test::FakeControl fake(helperLike);
  test::Child ended({"/bin/sh", "-c", "exit 0"});
  ASSERT_EQ(ended.wait(5s), 0);
  test::Child zombie({"/bin/sh", "-c", "exit 0"});  // ended, never reaped while we look
  test::waitFor([&] { return lookAtProcess(zombie.pid(), "sh") == ProcessLook::gone || !kSystemTellsProgram; }, 5s);
  test::Child otherProgram({"/bin/sleep", "600"});
  test::waitFor([&] { return lookAtProcess(otherProgram.pid(), "sleep") != ProcessLook::otherProgram; }, 5s);
  test::Squatter foreign;  // a process of another account, where this one may start one
  struct Case {
    std::string name;
    int64_t pid;
    bool alive;
  } cases[] = {
      {"this program's", standIn.pid(), true},
      {"ended", ended.pid(), false},
      {"ended, not reaped", zombie.pid(), !kSystemTellsProgram},
      {"another program's", otherProgram.pid(), !kSystemTellsProgram},
      {"this test's", ::getpid(), !kSystemTellsProgram},
      {"the first process's", 1, false},
      {"no process", 0, false},
      {"every process", -1, false},
      {"beyond any process ID", int64_t{1} << 40, false},
  };
  for (const auto& c : cases) {
    auto before = fake.requests().size();
    publish(fake.port(), kToken, c.pid);
    EXPECT_EQ(aliveState().has_value(), c.alive) << c.name;
    EXPECT_EQ(fake.requests().size() - before, c.alive ? 1u : 0u) << c.name;
  }
  if (!foreign.foreign()) GTEST_SKIP() << "cannot start a process of another account (not root)";
  publish(fake.port(), kToken, foreign.pid());
  auto before = fake.requests().size();
  EXPECT_EQ(aliveState().has_value(), !kSystemTellsProgram);
  if (kSystemTellsProgram) EXPECT_EQ(fake.requests().size(), before);
}

TEST_F(ClientSide, AliveCheckGivesUpAtItsTimeLimit) {
  clientLimits().alive = std::chrono::milliseconds(300);
  test::FakeControl fake([](const test::SeenRequest& r) {
    auto a = test::proveAnswer(r, kToken);
    a.delay = std::chrono::seconds(2);
    return a;
  });
  publish(fake.port());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(aliveState());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST_F(ClientSide, ControlCallReturnsAnswerObjectWhateverTheStatus) {
  test::FakeControl fake(helperLike);
  ProvenState good = proven(fake.port());
  // A helper that proves itself but is then asked with another token: its refusal comes back.
  test::FakeControl twoFaced([](const test::SeenRequest& r) {
    if (r.path == "/api/prove") return test::proveAnswer(r, std::string(64, 'e'));
    return helperLike(r);
  });
  ASSERT_TRUE(writeState(State{"1.0.1", standIn.pid(), 1, twoFaced.port(), std::string(64, 'e'), "u", 1}));
  auto bad = aliveState();
  ASSERT_TRUE(bad);

  auto refused = controlCall(*bad, "GET", "/api/status", std::nullopt);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ((*refused)["ok"], false);
  EXPECT_EQ((*refused)["error"], "unauthorized");

  Json body = {{"upstream", {{"type", "socks5"}, {"host", "a<b"}}}, {"cmd", "set"}};
  auto ok = controlCall(good, "POST", "/api/upstream", body);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["ok"], true);
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/prove");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].headers["x-qv-token"], kToken);
  EXPECT_EQ(reqs[1].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[1].body, R"({"cmd":"set","upstream":{"host":"a\u003cb","type":"socks5"}})");
  EXPECT_EQ(reqs[0].headers.count("content-type"), 0u);
}

TEST_F(ClientSide, ControlCallErrors) {
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {"not json", false},
      {"[1,2]", false},
      {"", false},
      {R"({"ok":true} trailing)", true},
      {std::string(R"({"pad":")") + std::string(1048576, 'x') + "\"}", false},  // past the answer limit
  };
  for (const auto& c : cases) {
    test::FakeControl fake([&](const test::SeenRequest& r) {
      if (r.path == "/api/prove") return test::proveAnswer(r, kToken);
      return test::FakeAnswer{200, c.body};
    });
    auto st = proven(fake.port());
    auto r = controlCall(st, "GET", "/api/status", std::nullopt);
    EXPECT_EQ(r.has_value(), c.ok) << c.body.substr(0, 40);
  }
  std::optional<ProvenState> st;
  {
    test::FakeControl fake(helperLike);
    st = proven(fake.port());
  }
  EXPECT_FALSE(controlCall(*st, "GET", "/api/status", std::nullopt));  // gone since
}

TEST_F(ClientSide, QuitRunning) {
  EXPECT_FALSE(quitRunning());  // nothing runs: nothing sent

  std::atomic<bool> quitting{false};
  test::FakeControl fake([&](const test::SeenRequest& r) {
    if (r.path == "/api/quit") {
      quitting = true;
      return test::FakeAnswer{200, R"({"ok":true})"};
    }
    return quitting ? test::FakeAnswer{401, "{}"} : helperLike(r);
  });
  publish(fake.port());
  EXPECT_TRUE(quitRunning());
  auto reqs = fake.requests();
  int quits = 0;
  for (auto& r : reqs)
    if (r.path == "/api/quit") {
      ++quits;
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.body, "{}");
      EXPECT_EQ(r.headers["content-type"], "application/json");
      EXPECT_EQ(r.headers["x-qv-token"], kToken);
    }
  EXPECT_EQ(quits, 1);
  ASSERT_EQ(reqs.size(), 3u);  // proof, quit, one proof asked for in vain
  EXPECT_EQ(reqs[0].path, "/api/prove");
  EXPECT_EQ(reqs[2].path, "/api/prove");
  EXPECT_TRUE(standIn.child().running());  // a helper that quits is not signalled too
}

TEST_F(ClientSide, QuitRunningGivesUpAfterItsChecks) {
  clientLimits().quitChecks = 3;
  clientLimits().quitPause = std::chrono::milliseconds(10);
  test::FakeControl fake(helperLike);  // never goes away
  publish(fake.port());
  // The result is true although the helper still answers, so true does not prove that it has gone.
  EXPECT_TRUE(quitRunning());
  // One ping finds the helper, one request asks it to quit, and the other three are the checks
  // allowed by quitChecks.
  EXPECT_EQ(fake.requests().size(), 1u + 1u + 3u);
}

TEST_F(ClientSide, QuitRunningEndsAnOlderHelperBySignalAndSendsItNothingSecret) {
  if (!kSystemTellsProgram) GTEST_SKIP() << "the system does not tell which program a process runs";
  test::FakeControl fake(olderHelper);
  publish(fake.port());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(quitRunning());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // it stopped waiting once the process had ended
  auto status = standIn.child().wait(1s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 128 + SIGTERM);
  auto reqs = fake.requests();
  EXPECT_EQ(carrying(reqs, kToken), 0u);
  for (auto& r : reqs) EXPECT_EQ(r.path, "/api/prove");

  // Gone now: nothing is sent and nothing signalled.
  auto before = fake.requests().size();
  EXPECT_FALSE(quitRunning());
  EXPECT_EQ(fake.requests().size(), before);
}

TEST_F(ClientSide, QuitRunningSignalsNoProcessOfAnotherProgram) {
  test::Child sleeper({"/bin/sleep", "600"});
  test::waitFor([&] { return lookAtProcess(sleeper.pid(), "sleep") != ProcessLook::otherProgram; }, 5s);
  test::FakeControl fake(olderHelper);
  for (int64_t pid : {static_cast<int64_t>(sleeper.pid()), static_cast<int64_t>(::getpid())}) {
    publish(fake.port(), kToken, pid);
    EXPECT_FALSE(quitRunning()) << pid;
  }
  EXPECT_TRUE(sleeper.running());
  EXPECT_EQ(carrying(fake.requests(), kToken), 0u);
}

// A lock holder that is not this program's (a process of the tests' own program here) is no
// helper to stop: it gets no signal, and nothing is reported as asked.
TEST_F(ClientSide, QuitRunningSignalsNoLockHolderOfAnotherProgram) {
  if (!kSystemTellsProgram) GTEST_SKIP() << "the system does not tell which program a process runs";
  test::LockHolderChild holder(dir / "helper.lock");
  ASSERT_TRUE(holder.holding());
  EXPECT_FALSE(quitRunning());
  EXPECT_EQ(::kill(holder.pid(), 0), 0);
  auto seen = helperLockHolder();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->pid, holder.pid());
}

// --- the status page's opener file -------------------------------------------------------------

TEST(OpenStatusPage, RedirectPageSendsTheBrowserOnAndLoadsNothing) {
  const std::string url = "http://127.0.0.1:4242/?k=" + std::string(32, '7');
  std::string page = redirectPage(url);
  EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"0;url=" + url + "\">"), std::string::npos) << page;
  EXPECT_NE(page.find("<script>location.replace(\"" + url + "\");</script>"), std::string::npos) << page;
  for (const char* loads : {"src=", "<link", "@import", "url(", "//"}) {
    std::string rest = page;
    // The address itself is the one place "//" may stand.
    for (size_t at; (at = rest.find(url)) != std::string::npos;) rest.erase(at, url.size());
    EXPECT_EQ(rest.find(loads), std::string::npos) << loads;
  }
  // Markup in the address cannot leave its places.
  std::string hostile = redirectPage("http://127.0.0.1:1/?k=\"><script>x()</script>&");
  EXPECT_EQ(hostile.find("<script>x()"), std::string::npos) << hostile;
  EXPECT_EQ(hostile.find("\"><"), std::string::npos) << hostile;
}

TEST(OpenStatusPage, FileURLEncodesThePath) {
  struct Case {
    std::string path, url;
  } cases[] = {
      {"/tmp/a/open-status.html", "file:///tmp/a/open-status.html"},
      {"/Users/x/Library/Application Support/Quorvane/VantryHelper/open-status.html",
       "file:///Users/x/Library/Application%20Support/Quorvane/VantryHelper/open-status.html"},
      {"/t/%#?;&\"'<>", "file:///t/%25%23%3F%3B%26%22%27%3C%3E"},
      {"/t/\xc3\xa9", "file:///t/%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(fileURL(c.path), c.url);
}

}  // namespace
}  // namespace vh
