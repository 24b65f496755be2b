#include "upstream/pipelinerace.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <optional>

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

// What one side of the race heard.
struct Heard {
  bool tells = false;  // the proxy answered the part that tells whether it takes pipelined bytes
  std::optional<UpstreamError> error;
  ConnPtr conn;  // the step side's connection, open and past the part that tells
};

Task<Heard> hearPipelined(ConnPtr conn, Upstream u, std::shared_ptr<Event> stepStart) {
  // Not a conditional expression: GCC 12 mishandles co_await inside one.
  std::expected<void, UpstreamError> told;
  if (u.username.empty())
    told = co_await socksPipelinedReply(*conn);
  else
    told = co_await socksPipelinedLogin(*conn, u);
  Heard h;
  h.tells = told || told.error().code != UpstreamCode::pipeline;
  if (!told) h.error = told.error();
  if (!h.tells) stepStart->set();  // dropped: the step-by-step side need not wait any longer
  co_return h;
}

Task<Heard> hearStepByStep(Upstream u, std::string host, int64_t port, Deadline until, Deadline startAt,
                           std::shared_ptr<Event> start, DialProxy dialAgain) {
  co_await start->wait(startAt);
  Heard h;
  // Stopped by the group: the pipelined side told.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return h;
  auto dialed = co_await dialAgain(until);
  if (!dialed) {
    h.error = dialed.error();
    co_return h;
  }
  CloseUnlessKept hold{*dialed};
  Conn& c = **dialed;
  c.setDeadlineAt(until);
  const bool login = !u.username.empty();
  auto greeted = co_await socksGreetLogin(c, u);
  if (login) h.tells = greeted || greeted.error().code == UpstreamCode::auth;
  if (!greeted) {
    h.error = greeted.error();
    co_return h;
  }
  if (!login) {
    bool replied = false;
    auto done = co_await socksCommand(c, socks5::kCmdConnect, host, port, &replied);
    h.tells = replied;
    if (!done) {
      h.error = done.error();
      co_return h;
    }
  }
  h.conn = hold.keep();
  co_return h;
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
  const bool login = !u.username.empty();
  const auto floor = login ? Clock::duration(kRaceFloorLogin) : Clock::duration(kRaceFloorNoLogin);
  const auto after = std::max(floor, kRaceRoundTrips * (Clock::now() - sentAt));

  // A side that told stops the other; one that did not leaves the result to the other.
  auto ex = co_await asio::this_coro::executor;
  auto stepStart = std::make_shared<Event>(ex);
  const Deadline stepAt = Clock::now() + after;
  auto [order, pipedFault, piped, stepFault, step] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, hearPipelined(conn, u, stepStart), asio::deferred),
          asio::co_spawn(ex, hearStepByStep(u, host, port, until, stepAt, stepStart, std::move(dialAgain)),
                         asio::deferred))
          .async_wait([](std::exception_ptr, const Heard& h) {
            return h.tells ? asio::cancellation_type::terminal : asio::cancellation_type::none;
          },
                      asio::use_awaitable);

  if (piped.tells && (order[0] == 0 || !step.tells)) {
    if (step.conn) step.conn->close();
    lease.accepts();
    if (piped.error) co_return std::unexpected(*piped.error);
    if (login) {
      auto replied = co_await socksPipelinedReply(*conn);
      if (!replied) {
        // The login was taken, but the request behind it dropped.
        if (replied.error().code == UpstreamCode::pipeline) lease.refuses();
        co_return std::unexpected(replied.error());
      }
    }
    co_return conn;
  }
  conn->close();
  // Told by the second connection alone, or dropped by the first: no pipelining here. A side
  // stopped from outside tells nothing.
  const bool dropped = piped.error && piped.error->code == UpstreamCode::pipeline;
  if (step.tells || dropped) lease.refuses();
  if (!step.tells || step.error) {
    if (step.conn) step.conn->close();
    co_return std::unexpected(step.error.value_or(piped.error.value_or(
        UpstreamError{UpstreamCode::timeout, "upstream proxy did not answer"})));
  }
  CloseUnlessKept hold{step.conn};
  if (login) {
    auto done = co_await socksCommand(*step.conn, socks5::kCmdConnect, host, port);
    if (!done) co_return std::unexpected(done.error());
  }
  co_return hold.keep();
}

}  // namespace vh
