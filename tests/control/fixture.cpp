/*
 * Sets up a proxy and a control server on loopback inside the test process and talks to them over
 * a blocking socket. SetUp builds everything before the loop thread starts; after that, tests
 * reach state owned by the loop through onLoop, which posts work there and waits. The client keeps
 * received but unconsumed bytes in pending_, shared by read, readHead and readToClose. TearDown
 * closes the server and the proxy on the loop, drops the work guard, joins the thread and only
 * then puts HOME back.
 */
#include "fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <future>

#include "common/log.hpp"
#include "common/secret.hpp"
#include "common/version.hpp"

namespace vh::test {

Client::Client(int port, std::chrono::milliseconds recvTimeout) : timeout_(recvTimeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect leaves fd_ at -1, which connected() reports and the other methods check
  // before they touch the socket.
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

void Client::send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    // One call may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed connection
    // into an error instead of a SIGPIPE that would kill the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

bool Client::fill(std::chrono::milliseconds limit) {
  if (fd_ < 0) return false;
  pollfd pf{fd_, POLLIN, 0};
  if (::poll(&pf, 1, static_cast<int>(limit.count())) <= 0) return false;
  char tmp[16384];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  pending_.append(tmp, static_cast<size_t>(n));
  return true;
}

std::optional<Reply> Client::read(bool headOnly) {
  http::response_parser<http::string_body> p;
  p.body_limit(boost::none);
  // An answer to HEAD may announce a length but carries no body; without skip the parser would
  // wait for bytes that do not come.
  p.skip(headOnly);
  for (;;) {
    if (!pending_.empty()) {
      error_code ec;
      size_t n = p.put(asio::buffer(pending_), ec);
      // Keeps what the parser did not take, so bytes of a following answer wait for the next read.
      pending_.erase(0, n);
      if (ec && ec != http::error::need_more) return std::nullopt;
      if (p.is_done()) break;
      if (n > 0 && !ec) continue;
    }
    if (!fill(timeout_)) {
      // An answer without a length ends with the connection.
      error_code ec;
      // put_eof reports an error when an announced length was cut short, so a truncated body gives
      // nullopt.
      if (p.is_header_done()) p.put_eof(ec);
      if (!p.is_done() || ec) return std::nullopt;
      break;
    }
  }
  Reply r;
  auto& m = p.get();
  r.status = m.result_int();
  for (auto& f : m) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers.emplace(name, std::string(f.value()));
  }
  r.body = m.body();
  return r;
}

std::optional<std::string> Client::readHead() {
  for (;;) {
    if (size_t end = pending_.find("\r\n\r\n"); end != std::string::npos) {
      std::string head = pending_.substr(0, end + 4);
      pending_.erase(0, end + 4);
      return head;
    }
    if (!fill(timeout_)) return std::nullopt;
  }
}

std::optional<std::string> Client::readToClose(std::chrono::milliseconds limit) {
  // The deadline is fixed once, so a server that trickles bytes cannot extend the wait.
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || fd_ < 0) return std::nullopt;
    pollfd pf{fd_, POLLIN, 0};
    if (::poll(&pf, 1, static_cast<int>(left.count())) <= 0) continue;
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      std::string all = std::move(pending_);
      pending_.clear();
      return all;
    }
    pending_.append(tmp, static_cast<size_t>(n));
  }
}

bool Client::waitClosed(std::chrono::milliseconds limit) {
  if (fd_ < 0) return true;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pf{fd_, POLLIN, 0};
    if (::poll(&pf, 1, static_cast<int>(left.count())) <= 0) continue;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return true;
  }
}

void ControlTest::SetUp() {
  if (const char* h = std::getenv("HOME")) {
    hadHome_ = true;
    savedHome_ = h;
  }
  ::setenv("HOME", tmp.path().c_str(), 1);
  logPath = tmp / "helper.log";
  ASSERT_TRUE(openLogFile(logPath));

  auto p = Proxy::listen(io.get_executor(), 0);
  ASSERT_TRUE(p.has_value()) << p.error();
  px = *p;
  localKey = randHex(24);
  px->setLocalKey("qvvantry", localKey);

  ln = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port = ln->local_endpoint().port();

  st = std::make_shared<State>();
  st->version = kVersion;
  st->pid = ::getpid();
  st->proxyPort = px->port;
  st->controlPort = port;
  st->token = randHex(32);
  st->uiKey = randHex(16);

  // The time is stored before the count rises, so a test that sees quits above zero can read
  // quitAtNs.
  ctl = std::make_shared<Control>(st, px, [this] {
    quitAtNs = std::chrono::steady_clock::now().time_since_epoch().count();
    ++quits;
  });

  srv = ControlServer::make(ctl, limits());
  asio::co_spawn(
      io,
      [this]() -> Task<void> {
        co_await srv->serve(*ln);
        served = true;
      },
      asio::detached);
  // Keeps run() from returning while no handler is pending, until TearDown resets it.
  work.emplace(io.get_executor());
  loop = std::thread([this] { io.run(); });
}

// Captures by reference are fine because the caller blocks until f has run. Calling it from the
// loop thread would deadlock, as the posted work could not start.
void ControlTest::onLoop(std::function<void()> f) {
  std::promise<void> done;
  asio::post(io, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

std::optional<Upstream> ControlTest::upstreamNow() {
  std::optional<Upstream> u;
  onLoop([&] { u = px->upstream(); });
  return u;
}

Stats ControlTest::statsNow() {
  Stats st;
  onLoop([&] { st = px->stats(); });
  return st;
}

size_t ControlTest::openConnections() {
  size_t n = 0;
  onLoop([&] { n = srv->openConnections(); });
  return n;
}

void ControlTest::TearDown() {
  // SetUp may have stopped at a failed assertion before the thread began.
  if (loop.joinable()) {
    onLoop([this] {
      srv->close();
      px->close();
    });
    work.reset();
    // Everything must wind down by itself once the server is closed; stop the loop if not.
    auto finished = std::async(std::launch::async, [this] { loop.join(); });
    // The join runs on another thread so that this wait can give up after five seconds; stop()
    // then makes run() return and the join finish.
    if (finished.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "event loop still busy after Close";
      io.stop();
      finished.wait();
    }
  }
  closeLogFile();
  if (hadHome_) ::setenv("HOME", savedHome_.c_str(), 1);
  else ::unsetenv("HOME");
}

// A Host in headers replaces the default one, so a test can send a different host. A present but
// empty body still gets Content-Length: 0, while nullopt sends none.
std::string ControlTest::request(const std::string& method, const std::string& target,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 const std::optional<std::string>& body, bool token) const {
  std::string r = method + " " + target + " HTTP/1.1\r\n";
  bool haveHost = false;
  for (auto& [k, v] : headers)
    if (k == "Host") haveHost = true;
  if (!haveHost) r += "Host: " + host() + "\r\n";
  if (token) r += std::string(kTokenHeader) + ": " + st->token + "\r\n";
  for (auto& [k, v] : headers) r += k + ": " + v + "\r\n";
  if (body) r += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  r += "\r\n";
  if (body) r += *body;
  return r;
}

Reply ControlTest::exchange(const std::string& raw, bool headOnly) {
  Client c(port);
  EXPECT_TRUE(c.connected());
  c.send(raw);
  auto r = c.read(headOnly);
  EXPECT_TRUE(r.has_value()) << "no answer to:\n" << raw.substr(0, 300);
  // Without an answer the caller gets status 0, so a check on the status fails as well instead of
  // reading an empty optional.
  return r.value_or(Reply{});
}

}  // namespace vh::test
