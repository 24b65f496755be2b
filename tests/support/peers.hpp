#pragma once
// Real peers for tests: upstream proxies from Debian packages (microsocks, dante, tinyproxy),
// stunnel as a TLS front, a test CA made with OpenSSL's library, and an echo server that
// stands in for a destination. Every peer runs on a loopback port the system picked and is
// stopped by its PID when its object goes away. Starting one skips no test by itself: check
// ok() and decide (REQUIRE_PEER skips when the package is missing and fails otherwise).
#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/proc.hpp"

namespace vh::test {

struct Login {
  std::string user;
  std::string pass;
};

// One peer process with its own folder (configuration, log).
class Peer {
 public:
  Peer() = default;
  Peer(Peer&&) noexcept = default;
  Peer& operator=(Peer&&) noexcept = default;
  ~Peer() = default;

  bool ok() const { return error_.empty() && port_ > 0; }
  // Why the peer is not up (with the tail of its log), or empty.
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
  std::string log() const;  // what the peer wrote so far

  // Starts argv (built for a port) until it accepts on 127.0.0.1:port; a few ports are tried
  // when the process ends at once (port taken since freePort picked it).
  static Peer launch(const std::string& name, std::unique_ptr<TempDir> dir,
                     const std::function<std::vector<std::string>(int port, const TempDir& dir)>& argvFor);

 private:
  std::unique_ptr<TempDir> dir_;
  Child child_;
  int port_ = 0;
  std::string logPath_;
  std::string error_;
};

// In a test (or its SetUp): goes on only when peer p is up.
#define REQUIRE_PEER(p)                                                                        \
  do {                                                                                         \
    if (!(p).ok()) {                                                                           \
      if ((p).error().find("not installed") != std::string::npos) GTEST_SKIP() << (p).error(); \
      FAIL() << "peer did not start: " << (p).error();                                         \
    }                                                                                          \
  } while (0)

// Whether a program is installed (absolute path).
bool haveProgram(const std::string& path);

// microsocks; with a login when user is not empty (-u/-P). It drops bytes sent behind its
// greeting, so a pipelined SOCKS5 handshake stalls against it.
Peer startMicrosocks(const Login& login = {});

// dante-server with "socksmethod: username", checking logins against the system user of
// danteLogin() (created on first use; the tests run as root). Accepts pipelined handshakes.
Peer startDante();
const Login& danteLogin();

// tinyproxy with BasicAuth when user is not empty. A wrong login gets 401, a missing one 407.
// It serves maxClients connections at once.
Peer startTinyproxy(const Login& basicAuth = {}, int maxClients = 64);

struct CertFiles {
  std::string cert;
  std::string key;
};

// A CA and server certificates, made once per object in a folder of its own.
class TestCA {
 public:
  TestCA();
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& caFile() const { return caFile_; }
  // A server certificate for these DNS names and IP addresses, signed by the CA.
  std::optional<CertFiles> issue(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips);
  // Points SSL_CERT_FILE of this process at the CA, so that only it is trusted.
  void trustInThisProcess() const;

 private:
  TempDir dir_;
  std::string caFile_, caKey_;
  std::string error_;
  int serial_ = 0;
};

// stunnel accepting TLS with cert and passing the plain stream to 127.0.0.1:backendPort.
Peer startStunnel(int backendPort, const CertFiles& cert);

// A TCP echo server on 127.0.0.1 in this process (a thread of its own): every byte it reads
// goes back; when the client half-closes, it answers the rest and half-closes too.
class EchoOrigin {
 public:
  EchoOrigin();
  ~EchoOrigin();
  EchoOrigin(const EchoOrigin&) = delete;
  EchoOrigin& operator=(const EchoOrigin&) = delete;
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void serve();
  int listenFd_ = -1;
  int port_ = 0;
  int wakeFd_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace vh::test
