// The first connection through a SOCKS5 upstream that drops bytes sent behind its greeting
// (microsocks), against a step-by-step handshake through the same proxy in the same run.
//
//   first:     a fresh process state: pipelining is tried, the replies behind the method reply
//              never come, and the step-by-step attempt on a second connection finishes the dial
//   reference: the next dial, step by step from the start
//
// Usage: firstconn_bench [--rounds R] [--login]   (default: 5 rounds; each round uses a new
//        microsocks, so that the no-pipelining memory starts empty for it)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "benchutil.hpp"
#include "upstream/connector.hpp"

namespace {

using namespace bench;

// The one connector of the run, as a helper has one: what it learns carries over between dials.
vh::Connector& connector() {
  static auto c = std::make_shared<vh::Connector>();
  return *c;
}

// One dial through the upstream to the origin; seconds taken.
double dialOnce(vh::asio::io_context& io, const vh::Upstream& u, int originPort) {
  using namespace vh;
  double secs = -1;
  auto t0 = Clock::now();
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto c = co_await connector().dial(u, Clock::now() + std::chrono::seconds(25), "127.0.0.1", originPort);
        if (!c) {
          std::fprintf(stderr, "dial failed: %s\n", c.error().error().c_str());
          co_return;
        }
        secs = std::chrono::duration<double>(Clock::now() - t0).count();
        (*c)->close();
      },
      asio::detached);
  io.restart();
  io.run_for(std::chrono::seconds(30));
  if (secs < 0) die("a dial failed or took over 30 s");
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  bool login = false;
  parseOptions(argc, argv,
               {{"--rounds", [&](const char* v) { rounds = std::max(1, std::atoi(v)); }},
                {"--login", [&](const char*) { login = true; }, false}},
               "firstconn_bench [--rounds R] [--login]");
  ::signal(SIGPIPE, SIG_IGN);
  ::unsetenv("QVVH_NO_PIPELINE");
  int originPort = 0;
  int originFd = listenLoopback(originPort);  // the kernel completes connections to it; nothing is read

  std::vector<double> first, step;
  for (int r = 0; r < rounds; ++r) {
    const auto ml = login ? vh::test::Login{"bench", "bench-pass"} : vh::test::Login{};
    auto ms = vh::test::startMicrosocks(ml);
    if (!ms.ok()) die("microsocks: " + ms.error());
    auto u = upstreamAt("socks5", ms.port());
    u.username = ml.user;
    u.password = ml.pass;
    vh::asio::io_context io;
    if (!connector().canPipeline(u)) die("pipelining already off for a fresh port");
    first.push_back(dialOnce(io, u, originPort));
    if (connector().canPipeline(u)) die("pipelining stayed on for microsocks");
    step.push_back(dialOnce(io, u, originPort));
  }
  double f = median(first), s = median(step);
  std::printf("microsocks%s, %d rounds, medians shown\n", login ? " with a login" : "", rounds);
  std::printf("first connection (pipelined try, then the race): %9.3f ms  worst %9.3f ms\n", f * 1e3,
              *std::max_element(first.begin(), first.end()) * 1e3);
  std::printf("step-by-step connection (reference):             %9.3f ms\n", s * 1e3);
  std::printf("first minus reference: %.3f ms (goal: at most 2000 ms)\n", (f - s) * 1e3);
  ::close(originFd);
  return 0;
}
