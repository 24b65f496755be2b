#include "upstream/pipelinerace.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "common/event.hpp"
#include "upstream/socks.hpp"
#include "upstream/socks5.hpp"

namespace vh {

using Clock = std::chrono::steady_clock;

namespace {

// A proxy that takes pipelined bytes sends the replies behind its method reply at once (the login
// check is all that lies between them); one that dropped them never sends them. Past this bound a
// step-by-step handshake races on a second connection. Without a login the next reply waits for
// the target's connection, hence the longer floor.
constexpr auto kRaceFloorLogin = std::chrono::milliseconds(250);
constexpr auto kRaceFloorNoLogin = std::chrono::milliseconds(1000);
constexpr int kRaceRoundTrips = 4;

const UpstreamError errNoAnswer{UpstreamCode::timeout, "upstream proxy did not answer"};

// How one side of the race ended.
struct Side {
  bool tells = false;  // the proxy answered the part that tells whether it takes pipelined bytes
  // The connection, open and past the part that tells, or what failed; no answer for a side stopped
  // before it began.
  UpResult<ConnPtr> result = std::unexpected(errNoAnswer);
};

struct Race {
  bool pipedFirst = false;  // the pipelined side ended first
  Side piped, step;
};

Task<Side> hearPipelined(ConnPtr conn, Upstream u, std::shared_ptr<Event> stepStart) {
  std::expected<void, UpstreamError> told;
  if (u.username.empty())
    told = co_await socksPipelinedReply(*conn);
  else
    told = co_await socksPipelinedLogin(*conn, u);
  Side s;
  s.tells = told || told.error().code != UpstreamCode::pipeline;
  if (told)
    s.result = std::move(conn);
  else
    s.result = std::unexpected(told.error());
  if (!s.tells) stepStart->set();  // dropped: the step-by-step side need not wait any longer
  co_return s;
}

// After the dial: the greeting and login, and without a login the request, whose reply tells.
Task<Side> stepByStep(ConnPtr conn, const Upstream& u, std::string_view host, int64_t port) {
  CloseUnlessKept hold{conn};
  const bool login = !u.username.empty();
  Side s;
  auto greeted = co_await socksGreetLogin(*conn, u);
  if (login) s.tells = greeted || greeted.error().code == UpstreamCode::auth;
  if (!greeted) {
    s.result = std::unexpected(greeted.error());
    co_return s;
  }
  if (!login) {
    auto sent = co_await socksSendCommand(*conn, socks5::kCmdConnect, host, port);
    if (!sent) {
      s.result = std::unexpected(sent.error());
      co_return s;
    }
    auto reply = co_await socksCommandReply(*conn);
    s.tells = reply.heard;
    if (!reply.bound) {
      s.result = std::unexpected(reply.bound.error());
      co_return s;
    }
  }
  s.result = hold.keep();
  co_return s;
}

Task<Side> hearStepByStep(Upstream u, std::string host, int64_t port, Deadline until, Deadline startAt,
                          std::shared_ptr<Event> start, DialProxy dialAgain) {
  co_await start->wait(startAt);
  // Stopped by the group: the pipelined side told.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return Side{};
  auto dialed = co_await dialAgain(until);
  if (!dialed) co_return Side{false, std::unexpected(dialed.error())};
  (*dialed)->setDeadlineAt(until);
  co_return co_await stepByStep(std::move(*dialed), u, host, port);
}

// Both sides at once: a side that told stops the other; one that did not leaves the result to the
// other. The second connection starts at after, or as soon as the first is heard dropping the bytes.
Task<Race> race(ConnPtr conn, const Upstream& u, const std::string& host, int64_t port, Deadline until,
                Clock::duration after, DialProxy dialAgain) {
  auto ex = co_await asio::this_coro::executor;
  auto stepStart = std::make_shared<Event>(ex);
  const Deadline stepAt = Clock::now() + after;
  auto [order, pipedFault, piped, stepFault, step] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, hearPipelined(conn, u, stepStart), asio::deferred),
          asio::co_spawn(ex, hearStepByStep(u, host, port, until, stepAt, stepStart, std::move(dialAgain)),
                         asio::deferred))
          .async_wait([](std::exception_ptr, const Side& s) {
            return s.tells ? asio::cancellation_type::terminal : asio::cancellation_type::none;
          },
                      asio::use_awaitable);
  co_return Race{order[0] == 0, std::move(piped), std::move(step)};
}

// The pipelined side told first, or alone: the first connection carries the tunnel once the rest
// of its replies came.
Task<UpResult<ConnPtr>> pipelinedWon(ConnPtr conn, const Upstream& u, const Side& piped,
                                     PipeliningVerdicts::Lease& lease) {
  lease.accepts();
  if (!piped.result) co_return std::unexpected(piped.result.error());
  if (!u.username.empty()) {
    auto replied = co_await socksPipelinedReply(*conn);
    if (!replied) {
      // The login was taken, but the request behind it dropped.
      if (replied.error().code == UpstreamCode::pipeline) lease.refuses();
      co_return std::unexpected(replied.error());
    }
  }
  co_return conn;
}

// Told by the second connection alone, or dropped by the first: no pipelining here, and the first
// connection is done with at once. A side stopped from outside tells nothing.
Task<UpResult<ConnPtr>> stepWon(ConnPtr first, const Upstream& u, std::string_view host, int64_t port, Race r,
                                PipeliningVerdicts::Lease& lease) {
  first->close();
  const bool dropped = !r.piped.result && r.piped.result.error().code == UpstreamCode::pipeline;
  if (r.step.tells || dropped) lease.refuses();
  CloseUnlessKept hold{r.step.result ? *r.step.result : nullptr};
  if (!r.step.result) co_return std::unexpected(r.step.result.error());
  if (!r.step.tells) co_return std::unexpected(errNoAnswer);
  if (!u.username.empty()) {
    auto done = co_await socksCommand(*hold.c, socks5::kCmdConnect, host, port);
    if (!done) co_return std::unexpected(done.error());
  }
  co_return hold.keep();
}

}  // namespace

Task<UpResult<ConnPtr>> findOutPipelining(ConnPtr conn, Upstream u, std::string host, int64_t port, Deadline until,
                                          PipeliningVerdicts::Lease& lease, DialProxy dialAgain) {
  const auto sentAt = Clock::now();
  auto sent = co_await socksPipelinedSend(*conn, u, host, port);
  if (!sent) {
    if (sent.error().code == UpstreamCode::pipeline) lease.refuses();
    co_return std::unexpected(sent.error());
  }
  const auto floor = u.username.empty() ? Clock::duration(kRaceFloorNoLogin) : Clock::duration(kRaceFloorLogin);
  const auto after = std::max(floor, kRaceRoundTrips * (Clock::now() - sentAt));
  auto r = co_await race(conn, u, host, port, until, after, std::move(dialAgain));
  if (!r.piped.tells || (!r.pipedFirst && r.step.tells))
    co_return co_await stepWon(std::move(conn), u, host, port, std::move(r), lease);
  // The second connection, if any, carries nothing: it goes at once.
  if (r.step.result) (*r.step.result)->close();
  co_return co_await pipelinedWon(std::move(conn), u, r.piped, lease);
}

}  // namespace vh
