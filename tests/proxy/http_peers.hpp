#pragma once
// The two ends around the HTTP front end in tests: a browser that speaks raw bytes over a
// blocking socket (from the test's own thread), and scripted sites that run as coroutines on
// the proxy's event loop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/proc.hpp"
#include <vector>

#include "common/base64.hpp"
#include "proxy/http.hpp"
#include "proxy/proxy.hpp"
#include "stream/conn.hpp"
#include "support/peers.hpp"

namespace vh::test {

// The front end's own error pages as a browser gets them, each with the Proxy-Status it names:
// a request refused as it stands, and a site's answer that could not be passed on (type: the
// error type that names why).
inline std::string refusedPage(int status, const std::string& msg) {
  return httpErrText(status, msg, ProxyStatus{"http_request_error", msg});
}
inline std::string badAnswerPage(std::string_view type) {
  return httpErrText(502, "bad answer from the site", ProxyStatus{type, "bad answer from the site"});
}

// A Proxy serving on a loop that runs on a thread of its own, as the helper's does; the test's
// own thread plays the browser.
class ProxyOnThread {
 public:
  ~ProxyOnThread() { stop(); }
  // Listens, installs the local login and the upstream, serves, and starts the thread. Returns
  // what failed, or nothing.
  std::optional<std::string> start(const std::string& key, const vh::Upstream& u) {
    auto p = Proxy::listen(io.get_executor(), 0);
    if (!p) return p.error();
    px = *p;
    px->setLocalKey("qvvantry", key);
    if (!px->setUpstream(u)) return "the upstream was not taken";
    asio::co_spawn(io, px->serve(), asio::detached);
    loop_ = std::thread([this] { io.run(); });
    return std::nullopt;
  }
  void stop() {
    if (px && loop_.joinable()) {
      std::promise<void> closed;
      asio::post(io, [&] {
        px->close();
        closed.set_value();
      });
      closed.get_future().wait();
    }
    work_.reset();
    io.stop();
    if (loop_.joinable()) loop_.join();
  }

  asio::io_context io;
  std::shared_ptr<Proxy> px;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io);
  std::thread loop_;
};

// A ProxyOnThread in front of a real upstream of the kind the test's parameter names, which
// takes upLogin: "socks5" (microsocks), "http" (tinyproxy) or "https" (tinyproxy behind stunnel,
// its certificate from a CA that alone is trusted while the test runs). The browser's login is
// the local key. Skips when the kind's program is not installed.
class ThroughRealUpstream : public ::testing::TestWithParam<std::string>, public ProxyOnThread {
 protected:
  ThroughRealUpstream(Login upLogin, std::string key) : upLogin_(std::move(upLogin)), key_(std::move(key)) {}
  static void SetUpTestSuite() {
    // microsocks drops bytes sent behind its greeting; a loopback upstream is refused otherwise.
    ::setenv("QVVH_NO_PIPELINE", "1", 1);
    ::setenv("QVVH_ALLOW_LOCAL_UPSTREAM", "1", 1);
  }
  void SetUp() override {
    vh::Upstream u;
    u.host = "127.0.0.1";
    u.username = upLogin_.user;
    u.password = upLogin_.pass;
    if (GetParam() == "socks5") {
      if (!haveProgram("/usr/bin/microsocks")) GTEST_SKIP() << "microsocks not installed";
      upstream = startMicrosocks(upLogin_);
      ASSERT_TRUE(upstream.ok()) << upstream.error();
      u.type = "socks5";
      u.port = upstream.port();
    } else {
      if (!haveProgram("/usr/bin/tinyproxy")) GTEST_SKIP() << "tinyproxy not installed";
      upstream = startTinyproxy(upLogin_);
      ASSERT_TRUE(upstream.ok()) << upstream.error();
      u.type = "http";
      u.port = upstream.port();
      if (GetParam() == "https") {
        if (!haveProgram("/usr/bin/stunnel4")) GTEST_SKIP() << "stunnel4 not installed";
        ca = std::make_unique<TestCA>();
        ASSERT_TRUE(ca->ok()) << ca->error();
        auto cert = ca->issue({"localhost"}, {"127.0.0.1"});
        ASSERT_TRUE(cert);
        front = startStunnel(upstream.port(), *cert);
        ASSERT_TRUE(front.ok()) << front.error();
        ca->trustInThisProcess();
        u.type = "https";
        u.port = front.port();
      }
    }
    auto valid = u.validate();
    ASSERT_TRUE(valid.has_value()) << valid.error();
    auto failed = start(key_, u);
    ASSERT_FALSE(failed) << *failed;
  }
  void TearDown() override {
    stop();
    if (ca) {
      ::unsetenv("SSL_CERT_FILE");
      ::unsetenv("SSL_CERT_DIR");
    }
  }

  Peer upstream, front;
  std::unique_ptr<TestCA> ca;

 private:
  Login upLogin_;
  std::string key_;
};

inline std::string lowerCase(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// First value of a header in a message head, by name in any case; nothing when absent.
inline std::optional<std::string> headerOf(const std::string& head, const std::string& name) {
  size_t pos = head.find("\r\n");
  std::string want = lowerCase(name) + ":";
  while (pos != std::string::npos && pos + 2 < head.size()) {
    size_t end = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2);
    if (lowerCase(line.substr(0, want.size())) == want) {
      std::string v = line.substr(want.size());
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
      return v;
    }
    pos = end;
  }
  return std::nullopt;
}

inline std::string firstLine(const std::string& head) { return head.substr(0, head.find("\r\n")); }

// Reassembles a chunked body from its framing; nothing when the framing is broken or incomplete.
// used tells how many bytes of `in` the body took.
inline std::optional<std::string> dechunk(const std::string& in, size_t& used) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t eol = in.find("\r\n", pos);
    if (eol == std::string::npos) return std::nullopt;
    size_t size = std::stoul(in.substr(pos, eol - pos), nullptr, 16);
    pos = eol + 2;
    if (size == 0) break;
    if (in.size() < pos + size + 2) return std::nullopt;
    out.append(in, pos, size);
    pos += size + 2;
  }
  size_t end = in.find("\r\n", pos);  // no trailers in these tests
  if (end != pos) return std::nullopt;
  used = pos + 2;
  return out;
}

struct Reply {
  std::string raw;   // exactly the bytes that made up this answer
  std::string head;  // status line and headers, with the closing empty line
  int status = 0;
  std::string body;  // with the chunk framing taken off
  std::optional<std::string> header(const std::string& name) const { return headerOf(head, name); }
};

// A browser on a blocking socket: everything it reads waits at most `limit`.
class Browser {
 public:
  explicit Browser(int port, std::chrono::milliseconds limit = std::chrono::seconds(10)) : limit_(limit) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Browser() {
    if (fd_ >= 0) ::close(fd_);
  }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;
  bool ok() const { return fd_ >= 0; }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One answer, framed by its own headers; a response to HEAD (noBody) is the head alone.
  std::optional<Reply> reply(bool noBody = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    Reply r;
    r.head = buf_.substr(0, end + 4);
    r.status = std::atoi(r.head.substr(9, 3).c_str());
    size_t bodyLen = 0;
    std::string rest = buf_.substr(end + 4);
    auto te = r.header("Transfer-Encoding");
    auto cl = r.header("Content-Length");
    if (noBody || r.status / 100 == 1 || r.status == 204 || r.status == 304) {
      bodyLen = 0;
    } else if (te && lowerCase(*te).find("chunked") != std::string::npos) {
      for (;;) {
        size_t used = 0;
        rest = buf_.substr(end + 4);
        if (auto b = dechunk(rest, used)) {
          r.body = *b;
          bodyLen = used;
          break;
        }
        if (!fill()) return std::nullopt;
      }
    } else if (cl) {
      bodyLen = std::stoul(*cl);
      while (buf_.size() < end + 4 + bodyLen)
        if (!fill()) return std::nullopt;
      r.body = buf_.substr(end + 4, bodyLen);
    } else {
      while (fill()) {
      }
      bodyLen = buf_.size() - end - 4;
      r.body = buf_.substr(end + 4);
    }
    r.raw = buf_.substr(0, end + 4 + bodyLen);
    buf_.erase(0, end + 4 + bodyLen);
    return r;
  }

  // Exactly n bytes (fewer when the connection ends first).
  std::string read(size_t n) {
    while (buf_.size() < n && fill()) {
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }

  // Everything until the proxy ends the connection (or the limit passes).
  std::string rest() {
    while (fill()) {
    }
    return std::exchange(buf_, std::string());
  }

  // Ends both directions at once: a send blocked in another thread returns.
  void hangUp() { ::shutdown(fd_, SHUT_RDWR); }

  // True when the proxy has ended the connection and nothing more came.
  bool ended() {
    if (!buf_.empty()) return false;
    char c;
    if (!waitReadable()) return false;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n > 0) buf_.push_back(c);
    return n <= 0;
  }

 private:
  bool waitReadable() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit_.count())) > 0;
  }
  bool fill() {
    if (!waitReadable()) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::chrono::milliseconds limit_;
  std::string buf_;
};

// One connection accepted by a scripted site.
class SiteConn {
 public:
  explicit SiteConn(tcp::socket s) : s_(std::move(s)) {}
  tcp::socket& socket() { return s_; }
  std::string& pending() { return buf_; }

  // The next request head (up to and with the empty line), or nothing when the peer ended.
  Task<std::optional<std::string>> head() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      bool more = co_await fill();
      if (!more) co_return std::nullopt;
    }
    std::string h = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    co_return h;
  }

  // The body the head announces (Content-Length or chunked), or nothing when it breaks off.
  Task<std::optional<std::string>> body(const std::string& head) {
    auto te = headerOf(head, "Transfer-Encoding");
    if (te && lowerCase(*te).find("chunked") != std::string::npos) {
      for (;;) {
        size_t used = 0;
        if (auto b = dechunk(buf_, used)) {
          buf_.erase(0, used);
          co_return b;
        }
        bool more = co_await fill();
        if (!more) co_return std::nullopt;
      }
    }
    size_t n = 0;
    if (auto cl = headerOf(head, "Content-Length")) n = std::stoul(*cl);
    while (buf_.size() < n) {
      bool more = co_await fill();
      if (!more) co_return std::nullopt;
    }
    std::string b = buf_.substr(0, n);
    buf_.erase(0, n);
    co_return b;
  }

  Task<bool> send(std::string data) {
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  // True once the peer has ended the connection (bytes that still come are kept).
  Task<bool> waitEnd() {
    for (;;) {
      bool more = co_await fill();
      if (!more) co_return true;
    }
  }

  Task<bool> fill() {
    char tmp[65536];
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(tmp), asio::as_tuple(asio::use_awaitable));
    buf_.append(tmp, n);
    co_return !ec && n > 0;
  }

 private:
  tcp::socket s_;
  std::string buf_;
};

// What a site's scripts saw, for the test to look at afterwards (scripts run on the loop,
// the test reads from its own thread).
class SiteLog {
 public:
  void note(std::string s) {
    std::lock_guard lk(mu_);
    notes_.push_back(std::move(s));
  }
  std::vector<std::string> notes() const {
    std::lock_guard lk(mu_);
    return notes_;
  }
  std::atomic<int> accepted{0};
  std::atomic<int> finished{0};  // connections whose script has run to its end

 private:
  mutable std::mutex mu_;
  std::vector<std::string> notes_;
};

// A site on loopback that runs script for each connection it accepts, on the given loop.
class Site {
 public:
  using Script = std::function<Task<void>(SiteConn&, SiteLog&)>;

  Site(asio::io_context& io, Script script, const std::string& ip = "127.0.0.1", int port = 0)
      : st_(std::make_shared<State>(io)) {
    st_->script = std::move(script);
    error_code ec;
    tcp::endpoint ep(asio::ip::make_address(ip, ec), static_cast<unsigned short>(port));
    if (!ec) st_->ln.open(ep.protocol(), ec);
    if (!ec) st_->ln.bind(ep, ec);
    if (!ec) st_->ln.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return;
    port_ = st_->ln.local_endpoint().port();
    ip_ = ip;
    asio::co_spawn(io, accept(st_), asio::detached);
  }
  ~Site() {
    if (ok()) asio::post(st_->ln.get_executor(), [st = st_] { st->ln.close(); });
  }
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  const std::string& ip() const { return ip_; }
  std::string hostPort() const { return ip_ + ":" + std::to_string(port_); }
  SiteLog& log() { return st_->log; }
  int accepted() const { return st_->log.accepted.load(); }
  int finished() const { return st_->log.finished.load(); }
  std::vector<std::string> notes() const { return st_->log.notes(); }

 private:
  // Shared with the coroutines, which may outlive this object until the loop goes.
  struct State {
    explicit State(asio::io_context& io) : ln(io) {}
    tcp::acceptor ln;
    Script script;
    SiteLog log;
  };

  static Task<void> accept(std::shared_ptr<State> st) {
    for (;;) {
      auto [ec, s] = co_await st->ln.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++st->log.accepted;
      asio::co_spawn(st->ln.get_executor(), serve(st, std::move(s)), asio::detached);
    }
  }
  static Task<void> serve(std::shared_ptr<State> st, tcp::socket s) {
    SiteConn c(std::move(s));
    co_await st->script(c, st->log);
    ++st->log.finished;
  }

  std::shared_ptr<State> st_;
  int port_ = 0;
  std::string ip_;
};

}  // namespace vh::test
