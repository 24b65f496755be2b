/*
 * Drives the client's calls to a helper against a fake control server and checks both their
 * results and the requests the fake recorded. The discovery and quit tests publish a state file in
 * a temporary folder, from which the client learns the port and token; the controlCall tests pass
 * a State directly. The fixture points QVVH_CONFIG_DIR at that folder and puts back the shared
 * limits that some tests shorten.
 */
#include "instance/client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/fakecontrol.hpp"
#include "support/proc.hpp"

namespace vh {
namespace {

const std::string kToken(64, 'c');

class ClientSide : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QVVH_CONFIG_DIR", dir.path().c_str(), 1);
    saved = clientLimits();
  }
  void TearDown() override {
    unsetenv("QVVH_CONFIG_DIR");
    // The limits belong to the whole process, so a shortened value left here would reach later
    // tests.
    clientLimits() = saved;
  }
  void publish(int controlPort, const std::string& token = kToken, const std::string& version = "1.0.1") {
    // The fields are version, pid, proxy port, control port, token, UI key and start time. Only
    // the control port and token decide the outcomes here.
    ASSERT_TRUE(writeState(State{version, 99, 17890, controlPort, token, std::string(32, 'u'), 1}));
  }
  test::TempDir dir;
  ClientLimits saved;
};

// Answers ping with 200 only for the right token, as the helper does.
test::FakeAnswer helperLike(const test::SeenRequest& r) {
  // Header names are looked up in lower case, the form in which the fake records them.
  auto it = r.headers.find("x-qv-token");
  if (it == r.headers.end() || it->second != kToken) return {401, R"({"error":"unauthorized","ok":false})"};
  if (r.path == "/api/ping") return {200, R"({"ok":true,"version":"1.0.1"})"};
  return {200, R"({"ok":true})"};
}

TEST_F(ClientSide, AliveCheck) {
  test::FakeControl fake(helperLike);
  EXPECT_FALSE(aliveState());  // no state file: nothing sent
  publish(fake.port(), "");
  EXPECT_FALSE(aliveState());  // incomplete: nothing sent
  EXPECT_TRUE(fake.requests().empty());

  publish(fake.port());
  auto st = aliveState();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->controlPort, fake.port());
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/api/ping");
  EXPECT_EQ(reqs[0].headers["x-qv-token"], kToken);
  EXPECT_EQ(reqs[0].headers["host"], "127.0.0.1:" + std::to_string(fake.port()));
  EXPECT_EQ(reqs[0].body, "");

  // The fake still answers, but with 401, so an answer alone does not count as alive.
  publish(fake.port(), std::string(64, 'd'));  // port now owned by a helper with another token
  EXPECT_FALSE(aliveState());

  // Nothing listens on this port, so here the connection fails rather than the token check.
  int closedPort = test::freePort();
  publish(closedPort);
  EXPECT_FALSE(aliveState());
}

TEST_F(ClientSide, AliveCheckGivesUpAtItsTimeLimit) {
  clientLimits().alive = std::chrono::milliseconds(300);
  // The answer is held back for 2 s against a limit of 300 ms, so returning in under 2 s shows
  // that the client stopped waiting by itself.
  test::FakeControl fake([](const test::SeenRequest&) { return test::FakeAnswer{200, "{}", std::chrono::seconds(2)}; });
  publish(fake.port());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(aliveState());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST_F(ClientSide, ControlCallReturnsAnswerObjectWhateverTheStatus) {
  test::FakeControl fake(helperLike);
  State good{"1.0.1", 1, 1, fake.port(), kToken, "u", 1};
  State bad = good;
  bad.token = std::string(64, 'e');

  // A 401 still gives a value, because its body is a JSON object. Callers must look at "ok" in the
  // answer, not just at whether the call succeeded.
  auto refused = controlCall(bad, "GET", "/api/status", std::nullopt);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ((*refused)["ok"], false);
  EXPECT_EQ((*refused)["error"], "unauthorized");

  Json body = {{"upstream", {{"type", "socks5"}, {"host", "a<b"}}}, {"cmd", "set"}};
  auto ok = controlCall(good, "POST", "/api/upstream", body);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["ok"], true);
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[1].body, R"({"cmd":"set","upstream":{"host":"a\u003cb","type":"socks5"}})");
  EXPECT_EQ(reqs[0].headers.count("content-type"), 0u);
}

TEST_F(ClientSide, ControlCallErrors) {
  // The status is 200 throughout, so the body alone decides. An array is valid JSON but no object,
  // text after a complete object is ignored, and the last body is 1048586 bytes, 10 more than
  // 1048576.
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
    test::FakeControl fake([&](const test::SeenRequest&) { return test::FakeAnswer{200, c.body}; });
    auto r = controlCall(State{"1.0.1", 1, 1, fake.port(), kToken, "u", 1}, "GET", "/api/status", std::nullopt);
    EXPECT_EQ(r.has_value(), c.ok) << c.body.substr(0, 40);
  }
  auto gone = controlCall(State{"1.0.1", 1, 1, test::freePort(), kToken, "u", 1}, "GET", "/api/status", std::nullopt);
  EXPECT_FALSE(gone);
}

TEST_F(ClientSide, QuitRunning) {
  EXPECT_FALSE(quitRunning());  // nothing runs: nothing sent

  // Kept across requests: once quit has been accepted, later pings get 401, which the client takes
  // as the helper being gone.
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
    }
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(reqs.size(), 3u);  // ping, quit, one ping that finds it gone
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

}  // namespace
}  // namespace vh
