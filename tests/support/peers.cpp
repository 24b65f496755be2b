#include "support/peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <fstream>
#include <list>
#include <utility>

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
    // (yescrypt) would cost tens of milliseconds each. The openssl command may make it: dante
    // and its system user exist only on Linux, where that command is OpenSSL's.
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

Peer startTinyproxy(const Login& basicAuth, int maxClients) {
  return Peer::launch("tinyproxy", std::make_unique<TempDir>(), [&](int port, const TempDir& dir) {
    std::string conf = dir / "tinyproxy.conf";
    std::string text = "Port " + std::to_string(port) + "\n" +
                       "Listen 127.0.0.1\n"
                       "Timeout 60\n"
                       "MaxClients " + std::to_string(maxClients) + "\n"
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

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

Key newKey() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free); }

// A certificate for key, valid for two days, with the extensions given in openssl's
// configuration syntax (nid, value), signed by issuerKey as issuer (by key itself, self-signed,
// when issuer is null).
Cert makeCert(EVP_PKEY* key, const std::string& cn, long serial, X509* issuer, EVP_PKEY* issuerKey,
              const std::vector<std::pair<int, std::string>>& exts) {
  Cert c(X509_new(), X509_free);
  if (!c || X509_set_version(c.get(), X509_VERSION_3) != 1) return Cert(nullptr, X509_free);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 2 * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : c.get(), c.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    const bool added = ext && X509_add_ext(c.get(), ext, -1) == 1;
    X509_EXTENSION_free(ext);
    if (!added) return Cert(nullptr, X509_free);
  }
  if (X509_sign(c.get(), issuerKey ? issuerKey : key, EVP_sha256()) <= 0) return Cert(nullptr, X509_free);
  return c;
}

bool writeKey(const std::string& path, EVP_PKEY* key) {
  Bio b(BIO_new_file(path.c_str(), "w"), BIO_free);
  return b && PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

bool writeCert(const std::string& path, X509* cert) {
  Bio b(BIO_new_file(path.c_str(), "w"), BIO_free);
  return b && PEM_write_bio_X509(b.get(), cert) == 1;
}

}  // namespace

// Made with OpenSSL's library rather than its command: a Mac's openssl command is LibreSSL's.
TestCA::TestCA() {
  caFile_ = dir_ / "ca.pem";
  caKey_ = dir_ / "ca.key";
  Key key = newKey();
  Cert cert = key ? makeCert(key.get(), "vh test CA", 1, nullptr, nullptr,
                             {{NID_basic_constraints, "critical,CA:TRUE"},
                              {NID_key_usage, "critical,keyCertSign,cRLSign"},
                              {NID_subject_key_identifier, "hash"}})
                  : Cert(nullptr, X509_free);
  if (!cert) {
    error_ = "could not make the test CA";
    return;
  }
  if (!writeKey(caKey_, key.get()) || !writeCert(caFile_, cert.get())) error_ = "could not write the test CA";
}

std::optional<CertFiles> TestCA::issue(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips) {
  if (!ok()) return std::nullopt;
  std::string base = dir_ / ("srv" + std::to_string(++serial_));
  CertFiles f{base + ".pem", base + ".key"};
  std::string san;
  for (auto& n : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  for (auto& ip : ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
  std::string cn = dnsNames.empty() ? (ips.empty() ? "vh test" : ips[0]) : dnsNames[0];

  Bio caKeyIn(BIO_new_file(caKey_.c_str(), "r"), BIO_free);
  Bio caCertIn(BIO_new_file(caFile_.c_str(), "r"), BIO_free);
  if (!caKeyIn || !caCertIn) return std::nullopt;
  Key caKey(PEM_read_bio_PrivateKey(caKeyIn.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  Cert caCert(PEM_read_bio_X509(caCertIn.get(), nullptr, nullptr, nullptr), X509_free);
  Key key = newKey();
  if (!caKey || !caCert || !key) return std::nullopt;
  std::vector<std::pair<int, std::string>> exts{{NID_basic_constraints, "CA:FALSE"},
                                                {NID_ext_key_usage, "serverAuth"},
                                                {NID_subject_key_identifier, "hash"},
                                                {NID_authority_key_identifier, "keyid"}};
  if (!san.empty()) exts.push_back({NID_subject_alt_name, san});
  Cert cert = makeCert(key.get(), cn, 1000 + serial_, caCert.get(), caKey.get(), exts);
  if (!cert || !writeKey(f.key, key.get()) || !writeCert(f.cert, cert.get())) return std::nullopt;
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
