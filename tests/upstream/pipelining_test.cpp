// The pipelining verdicts alone: one handshake per upstream holds the lease to find out, its
// verdict wakes the others, a lease given up passes on, a wait ends by its deadline, and what is
// forgotten when the upstream setting changes. No sockets.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "support/proc.hpp"
#include "upstream/pipelining.hpp"

namespace vh {
namespace {

using namespace vh::test;
using Verdict = PipeliningVerdicts::Verdict;
using Answer = PipeliningVerdicts::Answer;

class Verdicts : public ::testing::Test {
 protected:
  // One ask running on io; answer is set when it returns.
  struct Asked {
    std::optional<Answer> answer;
    bool waiting() const { return !answer; }
    Verdict verdict() const { return answer ? answer->verdict : Verdict::unknown; }
    bool holdsLease() const { return answer && answer->lease; }
    void giveUp() { answer.reset(); }
  };

  std::shared_ptr<Asked> ask(std::string key, Clock::duration wait = 20s) {
    auto slot = std::make_shared<Asked>();
    // The key lives in the frame: ask keeps reading it while it waits.
    auto run = [](PipeliningVerdicts& v, std::string k, Deadline until) -> Task<Answer> {
      co_return co_await v.ask(k, until);
    };
    asio::co_spawn(io, run(v, std::move(key), Clock::now() + wait), [slot](std::exception_ptr e, Answer a) {
      if (e) {
        ADD_FAILURE() << "ask threw";
        return;
      }
      slot->answer.emplace(std::move(a));
    });
    settle(io, 20ms);
    return slot;
  }

  asio::io_context io;
  PipeliningVerdicts v;
  EnvVar noSwitch{"QVVH_NO_PIPELINE", nullptr};
};

TEST_F(Verdicts, OneFindsOutAndItsVerdictWakesTheOthers) {
  struct Case {
    const char* name;
    bool accepts;
    Verdict then;
  };
  const Case cases[] = {{"accepted", true, Verdict::pipelined}, {"refused", false, Verdict::stepByStep}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string(c.name) + ".test:1080";
    auto finder = ask(key);
    ASSERT_EQ(finder->verdict(), Verdict::findOut);
    ASSERT_TRUE(finder->holdsLease());
    std::vector<std::shared_ptr<Asked>> waiters{ask(key), ask(key)};
    for (auto& w : waiters) EXPECT_TRUE(w->waiting()) << "a second finder while the lease is held";
    // Another upstream has a finder of its own.
    auto elsewhere = ask("elsewhere." + key);
    EXPECT_EQ(elsewhere->verdict(), Verdict::findOut);

    if (c.accepts)
      finder->answer->lease->accepts();
    else
      finder->answer->lease->refuses();
    settle(io, 20ms);
    for (auto& w : waiters) {
      ASSERT_FALSE(w->waiting()) << "the verdict did not wake a waiter";
      EXPECT_EQ(w->verdict(), c.then);
      EXPECT_FALSE(w->holdsLease());
    }
    EXPECT_EQ(v.mayPipeline(key), c.accepts);
    EXPECT_EQ(ask(key)->verdict(), c.then) << "a later handshake asks again";
    EXPECT_TRUE(v.mayPipeline("elsewhere." + key)) << "the verdict is the one upstream's";
  }
}

// Waiters are woken one after another, each by the one before it: however many wait, and with some
// gone at their own deadline before the verdict came, every one still waiting hears it.
TEST_F(Verdicts, AVerdictReachesEveryWaiterOfABurst) {
  auto finder = ask("burst.test:1");
  ASSERT_TRUE(finder->holdsLease());
  std::vector<std::shared_ptr<Asked>> waiters;
  for (int i = 0; i < 40; ++i) waiters.push_back(ask("burst.test:1", i % 5 == 0 ? 1s : 20s));
  for (auto& w : waiters) ASSERT_TRUE(w->waiting());
  settle(io, 1200ms);
  for (size_t i = 0; i < waiters.size(); ++i) EXPECT_EQ(waiters[i]->waiting(), i % 5 != 0) << "waiter " << i;
  finder->answer->lease->accepts();
  settle(io, 50ms);
  for (size_t i = 0; i < waiters.size(); ++i) {
    if (i % 5 == 0) {
      EXPECT_EQ(waiters[i]->verdict(), Verdict::unknown) << "waiter " << i << " gave up before the verdict";
      continue;
    }
    ASSERT_FALSE(waiters[i]->waiting()) << "waiter " << i << " did not hear the verdict";
    EXPECT_EQ(waiters[i]->verdict(), Verdict::pipelined);
  }
}

// A finder that ends without a verdict (its connection failed, say) hands the lease to one of the
// waiters, not to all.
TEST_F(Verdicts, ALeaseGivenUpPassesToTheNextWaiter) {
  auto first = ask("a.test:1");
  ASSERT_TRUE(first->holdsLease());
  auto second = ask("a.test:1");
  auto third = ask("a.test:1");
  ASSERT_TRUE(second->waiting());
  ASSERT_TRUE(third->waiting());

  first->giveUp();
  settle(io, 20ms);
  ASSERT_NE(second->waiting(), third->waiting()) << "exactly one waiter takes the lease over";
  auto& next = second->waiting() ? third : second;
  auto& last = second->waiting() ? second : third;
  EXPECT_EQ(next->verdict(), Verdict::findOut);
  EXPECT_TRUE(next->holdsLease());
  EXPECT_TRUE(v.mayPipeline("a.test:1")) << "giving up is no refusal";

  next->giveUp();
  settle(io, 20ms);
  EXPECT_EQ(last->verdict(), Verdict::findOut);
  EXPECT_TRUE(last->holdsLease());
}

TEST_F(Verdicts, AWaitEndsUnknownAtItsDeadline) {
  auto finder = ask("slow.test:1");
  ASSERT_TRUE(finder->holdsLease());
  auto late = ask("slow.test:1", -1s);
  EXPECT_EQ(late->verdict(), Verdict::unknown) << "a deadline already past";
  EXPECT_FALSE(late->holdsLease());

  auto patient = ask("slow.test:1", 300ms);
  EXPECT_TRUE(patient->waiting());
  settle(io, 1500ms);
  ASSERT_FALSE(patient->waiting()) << "still waiting past its deadline";
  EXPECT_EQ(patient->verdict(), Verdict::unknown);
  // The finder can still tell, and the next handshake hears it.
  finder->answer->lease->accepts();
  EXPECT_EQ(ask("slow.test:1")->verdict(), Verdict::pipelined);
}

// A change of upstream forgets which upstreams accept pipelined bytes and sends every waiter to
// ask again; a refusal, recorded once, holds for the process's life.
TEST_F(Verdicts, AChangeForgetsAcceptanceButNotARefusal) {
  auto accepted = ask("yes.test:1");
  accepted->answer->lease->accepts();
  auto refused = ask("no.test:1");
  refused->answer->lease->refuses();
  auto finder = ask("open.test:1");
  auto waiter = ask("open.test:1");
  ASSERT_TRUE(waiter->waiting());

  v.forgetAccepted();
  settle(io, 20ms);
  EXPECT_EQ(waiter->verdict(), Verdict::findOut) << "a waiter asks again, and finds the entry new";
  EXPECT_TRUE(waiter->holdsLease());
  auto again = ask("yes.test:1");
  EXPECT_EQ(again->verdict(), Verdict::findOut);
  EXPECT_TRUE(again->holdsLease());
  for (int i = 0; i < 2; ++i) {
    auto no = ask("no.test:1");
    EXPECT_EQ(no->verdict(), Verdict::stepByStep);
    EXPECT_FALSE(no->holdsLease());
  }
  EXPECT_FALSE(v.mayPipeline("no.test:1"));
}

// A refusal learnt without a lease is keyed by the upstream's host and port alone: another login
// or another kind at the same address is the same upstream.
TEST_F(Verdicts, ARefusalIsKeyedByHostAndPort) {
  Upstream a{"socks5", "::1", 41001, "alice", "x"}, b{"socks5", "::1", 41001, "bob", "y"};
  Upstream other{"socks5", "::1", 41002};
  Upstream http{"http", "::1", 41001};
  EXPECT_TRUE(v.mayPipeline(a.addr()));
  v.refuse(b.addr());
  EXPECT_FALSE(v.mayPipeline(a.addr()));
  EXPECT_TRUE(v.mayPipeline(other.addr()));
  EXPECT_FALSE(v.mayPipeline(http.addr()));
  EXPECT_EQ(ask(a.addr())->verdict(), Verdict::stepByStep);
}

}  // namespace
}  // namespace vh
