// Plain GET keep-alive requests per second through the helper program, against the same client
// straight at the site, measured side by side in one run.
//
//   direct:  wrk -> nginx
//   rows:    wrk -> helper (HTTP proxy port, local login) -> upstream -> nginx
//            for a dante (SOCKS5), a tinyproxy (HTTP CONNECT) and an https upstream (stunnel in
//            front of tinyproxy)
//
// nginx serves one small file on a loopback port from a folder of its own. wrk sends the same
// absolute-form request with Host and Proxy-Authorization on every row (nginx takes the
// absolute form too, so the reference carries the same bytes). A row counts only when every
// answer was a 2xx/3xx, no connection failed, and the bytes read cover the file per request.
// The rows alternate within each round; medians are shown.
//
// Usage: req_bench [--rounds R] [--seconds S] [--threads T] [--connections C]
//        (default: 3 rounds of 4 s per row, 2 threads, 32 connections)
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "benchutil.hpp"
#include "helper_process.hpp"
#include "proxy/http_peers.hpp"

namespace {

using namespace bench;
using vh::test::TempDir;

constexpr size_t kFileBytes = 612;  // nginx's own welcome page is about this size

struct Settings {
  int rounds = 3, seconds = 4, threads = 2, connections = 32;
};

std::string nginxConf(const TempDir& dir, int port) {
  std::string conf = "daemon off;\nmaster_process on;\nworker_processes 1;\n"
                     "pid " + (dir / "nginx.pid") + ";\nerror_log stderr warn;\n"
                     "events { worker_connections 1024; }\n"
                     "http {\n  access_log off;\n";
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    conf += std::string("  ") + t + "_temp_path " + (dir / (std::string(t) + "-temp")) + ";\n";
  // Connections stay open for the whole run: a new one would cost the proxied rows a new tunnel.
  conf += "  keepalive_requests 100000000;\n  keepalive_timeout 120s;\n"
          "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n"
          "    root " + (dir / "www") + ";\n  }\n}\n";
  return conf;
}

// nginx in the foreground with a configuration, logs and temporary folders under its own folder.
vh::test::Peer startNginx() {
  auto n = vh::test::Peer::launch("nginx", std::make_unique<TempDir>(), [](int port, const TempDir& dir) {
    // As root the workers run as nobody, who must reach the file.
    ::chmod(dir.path().c_str(), 0755);
    ::mkdir((dir / "www").c_str(), 0755);
    ::chmod(textFile(dir, "www/x", std::string(kFileBytes - 1, 'x') + "\n").c_str(), 0644);
    const std::string conf = textFile(dir, "nginx.conf", nginxConf(dir, port));
    return std::vector<std::string>{"/usr/sbin/nginx", "-e", "stderr", "-p", dir.path(), "-c", conf};
  });
  if (!n.ok()) die("nginx did not start (bench.sh installs it): " + n.error());
  return n;
}

// The request every row sends, and a summary line wrk prints at its end for this program to read.
std::string wrkScript(int sitePort, const vh::test::Login& login) {
  const std::string site = "127.0.0.1:" + std::to_string(sitePort);
  return "wrk.method = \"GET\"\n"
         "wrk.path = \"http://" + site + "/x\"\n"
         "wrk.headers[\"Host\"] = \"" + site + "\"\n"
         "wrk.headers[\"Proxy-Authorization\"] = \"Basic " + vh::encodeBase64(login.user + ":" + login.pass) + "\"\n"
         "function done(s, latency, requests)\n"
         "  io.write(string.format(\"vh-summary requests=%d duration=%d bytes=%d connect=%d read=%d write=%d "
         "status=%d timeout=%d\\n\", s.requests, s.duration, s.bytes, s.errors.connect, s.errors.read,"
         " s.errors.write, s.errors.status, s.errors.timeout))\n"
         "end\n";
}

std::map<std::string, double> summaryFields(const std::string& out) {
  std::map<std::string, double> f;
  auto at = out.find("vh-summary ");
  if (at == std::string::npos) return f;
  std::string line = out.substr(at + 11, out.find('\n', at) - at - 11);
  for (size_t p = 0; p < line.size();) {
    size_t eq = line.find('=', p), sp = line.find(' ', p);
    if (eq == std::string::npos) break;
    f[line.substr(p, eq - p)] = std::atof(line.c_str() + eq + 1);
    p = sp == std::string::npos ? line.size() : sp + 1;
  }
  return f;
}

struct WrkRun {
  double rps = 0, requests = 0;
};

// One wrk run at port, after checking that every request got its file.
WrkRun runWrk(const Settings& s, const std::string& script, int port, const std::string& row) {
  auto r = vh::test::run({"/usr/bin/wrk", "-t", std::to_string(s.threads), "-c", std::to_string(s.connections),
                          "-d", std::to_string(s.seconds) + "s", "-s", script,
                          "http://127.0.0.1:" + std::to_string(port) + "/"},
                         {}, "", std::chrono::seconds(s.seconds + 30));
  auto f = summaryFields(r.out);
  if (r.status != 0 || f.empty()) die(row + ": wrk failed: " + r.out + r.err);
  double failed = f["connect"] + f["read"] + f["write"] + f["status"] + f["timeout"];
  if (f["requests"] <= 0 || failed > 0)
    die(row + ": " + std::to_string(failed) + " failed requests of " + std::to_string(f["requests"]) + "\n" + r.out);
  if (f["bytes"] < f["requests"] * kFileBytes) die(row + ": fewer bytes read than the files asked for\n" + r.out);
  return {f["requests"] / (f["duration"] / 1e6), f["requests"]};
}

double childrenCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Where the CPU goes: wrk (a child that has ended), the helper, the upstream's processes, nginx.
struct Cpu {
  std::vector<pid_t> upstream;
  pid_t helper = 0, nginx = 0;
  double wrk = 0, helperSecs = 0, upstreamSecs = 0, nginxSecs = 0, requests = 0;
};

// Runs wrk once at port and adds what every party spent to cpu.
double measure(const Settings& s, const std::string& script, int port, const std::string& name, Cpu& cpu) {
  auto upstream = [&] {
    double t = 0;
    for (pid_t p : cpu.upstream) t += treeCpuSeconds(p);
    return t;
  };
  const double w0 = childrenCpuSeconds(), h0 = cpu.helper ? treeCpuSeconds(cpu.helper) : 0, u0 = upstream(),
               n0 = treeCpuSeconds(cpu.nginx);
  WrkRun r = runWrk(s, script, port, name);
  cpu.wrk += childrenCpuSeconds() - w0;
  cpu.helperSecs += cpu.helper ? treeCpuSeconds(cpu.helper) - h0 : 0;
  cpu.upstreamSecs += upstream() - u0;
  cpu.nginxSecs += treeCpuSeconds(cpu.nginx) - n0;
  cpu.requests += r.requests;
  return r.rps;
}

struct Row {
  std::string name;
  vh::Json upstream;
  std::vector<double> rps;
  Cpu cpu;
};

std::vector<Row> proxiedRows(const vh::test::Peer& dante, const HttpsUpstream& https) {
  const auto& dl = vh::test::danteLogin();
  std::vector<Row> rows(3);
  rows[0].name = "dante (SOCKS5)";
  rows[0].upstream = {{"type", "socks5"}, {"host", "127.0.0.1"}, {"port", dante.port()}, {"username", dl.user},
                      {"password", dl.pass}};
  rows[0].cpu.upstream = {dante.pid()};
  rows[1].name = "tinyproxy (HTTP)";
  rows[1].upstream = {{"type", "http"}, {"host", "127.0.0.1"}, {"port", https.tinyproxy.port()}};
  rows[1].cpu.upstream = {https.tinyproxy.pid()};
  rows[2].name = "https (stunnel + tinyproxy)";
  rows[2].upstream = {{"type", "https"}, {"host", "localhost"}, {"port", https.stunnel.port()}};
  rows[2].cpu.upstream = {https.stunnel.pid(), https.tinyproxy.pid()};
  return rows;
}

void printCpu(const std::string& name, const Cpu& c) {
  const double us = 1e6 / std::max(1.0, c.requests);
  std::printf("  %-48s wrk %5.1f  helper %5.1f  upstream %5.1f  nginx %5.1f\n", name.c_str(), c.wrk * us,
              c.helperSecs * us, c.upstreamSecs * us, c.nginxSecs * us);
}

// Every row here runs out of CPU before anything else: the machine's cores divided by the CPU a
// request costs bound its rate. The bound without the helper's share tells what part of a
// shortfall lies with the helper and what part with the other programs on the path.
void printCeilings(const Row& direct, const std::vector<Row>& rows) {
  const double cores = static_cast<double>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
  const double d = median(direct.rps);
  std::printf("CPU-bound ceilings on %.0f cores, as ratios to nginx direct (measured rows are lower while other"
              " programs share the machine)\n",
              cores);
  for (const auto& r : rows) {
    const Cpu& c = r.cpu;
    const double req = std::max(1.0, c.requests);
    const double all = (c.wrk + c.helperSecs + c.upstreamSecs + c.nginxSecs) / req;
    const double others = (c.wrk + c.upstreamSecs + c.nginxSecs) / req;
    std::printf("  %-48s with the helper as measured %.3f, with a helper that cost nothing %.3f\n",
                ("through the helper, " + r.name).c_str(), cores / all / d, cores / others / d);
  }
}

void printRows(const Settings& s, const Row& direct, const std::vector<Row>& rows) {
  auto each = [](const std::vector<double>& v) {
    std::string t;
    for (double x : v) t += (t.empty() ? "" : " ") + std::to_string(static_cast<long>(x));
    return t;
  };
  const double d = median(direct.rps);
  std::printf("plain GET keep-alive, wrk %d threads x %d connections, %d s per row, %d rounds, medians shown\n",
              s.threads, s.connections, s.seconds, s.rounds);
  std::printf("  %-48s %8.0f req/s               (runs: %s)\n", "nginx direct", d, each(direct.rps).c_str());
  for (const auto& r : rows)
    std::printf("  %-48s %8.0f req/s  ratio %.3f  (runs: %s)\n", ("through the helper, " + r.name).c_str(),
                median(r.rps), median(r.rps) / d, each(r.rps).c_str());
  std::printf("CPU microseconds per request (user + system, all rounds)\n");
  printCpu(direct.name, direct.cpu);
  for (const auto& r : rows) printCpu("through the helper, " + r.name, r.cpu);
  printCeilings(direct, rows);
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  parseOptions(argc, argv,
               {numberOption("--rounds", s.rounds, 1), numberOption("--seconds", s.seconds, 1, 60),
                numberOption("--threads", s.threads, 1, 16),
                numberOption("--connections", s.connections, 1, 60)},  // tinyproxy serves 64 clients at most
               "req_bench [--rounds R] [--seconds S] [--threads T] [--connections C]");
  ::signal(SIGPIPE, SIG_IGN);
  if (!vh::test::haveProgram("/usr/bin/wrk")) die("wrk is not installed (bench.sh installs it)");
  auto nginx = startNginx();
  auto dante = vh::test::startDante();
  if (!dante.ok()) die("dante: " + dante.error());
  HttpsUpstream https;  // before the helper: it trusts the test CA through the environment it inherits
  HelperProcess helper;

  auto rows = proxiedRows(dante, https);
  // The local login stays the same across upstreams, so every row sends the same bytes.
  const auto login = helper.setUpstream(rows.front().upstream);
  TempDir dir;
  const std::string script = textFile(dir, "get.lua", wrkScript(nginx.port(), login));
  Row direct{"nginx direct", {}, {}, {}};
  direct.cpu.nginx = nginx.pid();
  for (auto& r : rows) {
    r.cpu.helper = helper.pid();
    r.cpu.nginx = nginx.pid();
  }
  for (int round = 0; round < s.rounds; ++round) {
    direct.rps.push_back(measure(s, script, nginx.port(), direct.name, direct.cpu));
    for (auto& r : rows) {
      if (helper.setUpstream(r.upstream).pass != login.pass) die("the local login changed");
      r.rps.push_back(measure(s, script, helper.proxyPort(), r.name, r.cpu));
    }
  }
  printRows(s, direct, rows);
  return 0;
}
