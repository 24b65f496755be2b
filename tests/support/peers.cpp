#include "support/peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <list>

namespace vh::test {

namespace {

bool writeText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f);
}

std::string tail(const std::string& s, size_t n = 2000) { return s.size() > n ? s.substr(s.size() - n) : s; }

}  // namespace

bool haveProgram(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

std::string Peer::log() const { return logPath_.empty() ? "" : slurp(logPath_); }

Peer Peer::launch(const std::string& name, std::unique_ptr<TempDir> dir,
                  const std::function<std::vector<std::string>(int, const TempDir&)>& argvFor) {
  Peer p;
  p.dir_ = std::move(dir);
  p.logPath_ = *p.dir_ / (name + ".out");
  for (int attempt = 0; attempt < 3; ++attempt) {
    int port = freePort();
    auto argv = argvFor(port, *p.dir_);
    if (argv.empty() || !haveProgram(argv[0])) {
      p.error_ = name + ": not installed";
      return p;
    }
    p.child_ = Child(argv, {}, p.logPath_);
    bool up = waitFor([&] { return !p.child_.running() || waitForPort(port, std::chrono::milliseconds(0)); },
                      std::chrono::seconds(15));
    if (up && p.child_.running()) {
      p.port_ = port;
      p.error_.clear();
      return p;
    }
    p.child_.stop(SIGKILL, std::chrono::seconds(2));
    p.error_ = name + " did not start on port " + std::to_string(port) + ": " + tail(p.log());
  }
  return p;
}

Peer startMicrosocks(const Login& login) {
  return Peer::launch("microsocks", std::make_unique<TempDir>(), [&](int port, const TempDir&) {
    std::vector<std::string> argv{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (!login.user.empty()) argv.insert(argv.end(), {"-u", login.user, "-P", login.pass});
    return argv;
  });
}

const Login& danteLogin() {
  static const Login login{"vhpeer", "vhpeer-secret-1"};
  static std::once_flag once;
  std::call_once(once, [] {
    // A SHA-512 crypt hash: dante checks every login with crypt(), and the system's default
    // (yescrypt) would cost tens of milliseconds each.
    auto hash = run({"/usr/bin/openssl", "passwd", "-6", "-salt", "vhpeersalt", login.pass});
    std::string h = hash.out.substr(0, hash.out.find('\n'));
    if (::getpwnam(login.user.c_str()) == nullptr)
      run({"/usr/sbin/useradd", "-M", "-N", "-s", "/usr/sbin/nologin", "-p", h, login.user});
    else
      run({"/usr/sbin/usermod", "-p", h, login.user});
  });
  return login;
}

Peer startDante() {
  danteLogin();
  return Peer::launch("danted", std::make_unique<TempDir>(), [](int port, const TempDir& dir) {
    std::string conf = dir / "danted.conf";
    writeText(conf, "logoutput: " + (dir / "danted.log") + "\n" +
                        "internal: 127.0.0.1 port = " + std::to_string(port) + "\n" +
                        "external: 127.0.0.1\n"
                        "socksmethod: username\n"
                        "clientmethod: none\n"
                        "user.privileged: root\n"
                        "user.unprivileged: nobody\n"
                        "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                        "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 "
                        "command: connect udpassociate bindreply udpreply }\n");
    return std::vector<std::string>{"/usr/sbin/danted", "-f", conf, "-p", dir / "danted.pid", "-N", "1"};
  });
}

Peer startTinyproxy(const Login& basicAuth) {
  return Peer::launch("tinyproxy", std::make_unique<TempDir>(), [&](int port, const TempDir& dir) {
    std::string conf = dir / "tinyproxy.conf";
    std::string text = "Port " + std::to_string(port) + "\n" +
                       "Listen 127.0.0.1\n"
                       "Timeout 60\n"
                       "MaxClients 64\n"
                       "Allow 127.0.0.1\n"
                       "LogLevel Info\n"
                       "PidFile \"" + (dir / "tinyproxy.pid") + "\"\n";
    if (!basicAuth.user.empty()) text += "BasicAuth " + basicAuth.user + " " + basicAuth.pass + "\n";
    writeText(conf, text);
    return std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf};
  });
}

Peer startStunnel(int backendPort, const CertFiles& cert) {
  return Peer::launch("stunnel", std::make_unique<TempDir>(), [&](int port, const TempDir& dir) {
    std::string conf = dir / "stunnel.conf";
    writeText(conf, "foreground = yes\n"
                    "pid =\n"
                    "[vh]\n"
                    "accept = 127.0.0.1:" + std::to_string(port) + "\n" +
                        "connect = 127.0.0.1:" + std::to_string(backendPort) + "\n" +
                        "cert = " + cert.cert + "\n" +
                        "key = " + cert.key + "\n");
    return std::vector<std::string>{"/usr/bin/stunnel4", conf};
  });
}

TestCA::TestCA() {
  caFile_ = dir_ / "ca.pem";
  caKey_ = dir_ / "ca.key";
  auto r = run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", caKey_, "-out", caFile_, "-days", "2", "-subj", "/CN=vh test CA", "-addext",
                "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  if (r.status != 0) error_ = "openssl req (CA): " + tail(r.err);
}

std::optional<CertFiles> TestCA::issue(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips) {
  if (!ok()) return std::nullopt;
  std::string base = dir_ / ("srv" + std::to_string(++serial_));
  CertFiles f{base + ".pem", base + ".key"};
  std::string san;
  for (auto& n : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  for (auto& ip : ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
  std::string cn = dnsNames.empty() ? (ips.empty() ? "vh test" : ips[0]) : dnsNames[0];
  auto r = run({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", f.key, "-out", base + ".csr", "-subj", "/CN=" + cn});
  if (r.status != 0) return std::nullopt;
  writeText(base + ".ext", "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  r = run({"/usr/bin/openssl", "x509", "-req", "-in", base + ".csr", "-CA", caFile_, "-CAkey", caKey_,
           "-set_serial", std::to_string(1000 + serial_), "-out", f.cert, "-days", "2", "-extfile", base + ".ext"});
  if (r.status != 0) return std::nullopt;
  return f;
}

void TestCA::trustInThisProcess() const {
  ::setenv("SSL_CERT_FILE", caFile_.c_str(), 1);
  ::setenv("SSL_CERT_DIR", (dir_.path() + "/no-such-dir").c_str(), 1);
}

EchoOrigin::EchoOrigin() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listenFd_, 64);
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (::pipe(wakeFd_) != 0) wakeFd_[0] = wakeFd_[1] = -1;
  thread_ = std::thread([this] { serve(); });
}

EchoOrigin::~EchoOrigin() {
  if (wakeFd_[1] >= 0) {
    char c = 'x';
    [[maybe_unused]] auto w = ::write(wakeFd_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
  ::close(wakeFd_[0]);
  ::close(wakeFd_[1]);
}

void EchoOrigin::serve() {
  struct Client {
    int fd;
    std::string pending;  // read, not yet sent back
    bool readEnded = false;
  };
  std::list<Client> clients;
  for (;;) {
    std::vector<pollfd> fds{{wakeFd_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
    for (auto& c : clients) {
      short ev = 0;
      if (!c.readEnded && c.pending.size() < (1 << 20)) ev |= POLLIN;
      if (!c.pending.empty()) ev |= POLLOUT;
      fds.push_back({c.fd, ev, 0});
    }
    if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
    if (fds[0].revents) break;
    size_t i = 2;
    for (auto it = clients.begin(); it != clients.end(); ++i) {
      auto& c = *it;
      short re = fds[i].revents;
      bool drop = false;
      if (re & (POLLIN | POLLHUP | POLLERR)) {
        if (!c.readEnded) {
          char buf[65536];
          ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) c.pending.append(buf, static_cast<size_t>(n));
          else if (n == 0) c.readEnded = true;
          else if (errno != EAGAIN && errno != EWOULDBLOCK) drop = true;
        } else if (re & POLLERR) {
          drop = true;
        }
      }
      if (!drop && !c.pending.empty() && (re & POLLOUT)) {
        ssize_t n = ::send(c.fd, c.pending.data(), c.pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) c.pending.erase(0, static_cast<size_t>(n));
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) drop = true;
      }
      if (!drop && c.readEnded && c.pending.empty()) {
        ::shutdown(c.fd, SHUT_WR);
        drop = true;
      }
      if (drop) {
        ::close(c.fd);
        it = clients.erase(it);
      } else {
        ++it;
      }
    }
    // Only now: fds has no entry for a client accepted in this round.
    if (fds[1].revents & POLLIN) {
      int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd >= 0) {
        clients.push_back({fd});
        ++accepted_;
      }
    }
  }
  for (auto& c : clients) ::close(c.fd);
}

}  // namespace vh::test
