#include "support/procscan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include "support/proc.hpp"

namespace vh::test {
namespace {

std::vector<pid_t> allProcesses() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (*n && std::all_of(n, n + std::strlen(n), [](char c) { return c >= '0' && c <= '9'; }))
      out.push_back(static_cast<pid_t>(std::atol(n)));
  }
  ::closedir(d);
  return out;
}

std::string linkOf(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// Socket inodes that listen on port, from the kernel's tables of TCP sockets.
std::set<std::string> listeningInodes(int port) {
  std::set<std::string> out;
  char want[8];
  std::snprintf(want, sizeof want, "%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retrans, uid, timeout, inode;
      if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retrans >> uid >> timeout >> inode)) continue;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A" || local.substr(colon + 1) != want) continue;
      const std::string addr = local.substr(0, colon);
      // 127.0.0.1, ::1, the IPv4-mapped 127.0.0.1, or any address (all zeros).
      const bool loopbackOrAny = addr == "0100007F" || addr == "00000000000000000000000001000000" ||
                                 addr == "0000000000000000FFFF00000100007F" ||
                                 addr.find_first_not_of('0') == std::string::npos;
      if (loopbackOrAny) out.insert(inode);
    }
  }
  return out;
}

}  // namespace

bool canScanProcesses() {
  struct stat st {};
  return ::stat("/proc/self/exe", &st) == 0 && ::stat("/proc/net/tcp", &st) == 0;
}

bool processEnded(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // "pid (name) S ...": the state follows the last parenthesis.
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state == 'Z' || state == 'X';
}

std::vector<pid_t> helpersOf(const std::string& configDir) {
  std::vector<pid_t> out;
  char real[PATH_MAX];
  if (!::realpath(VH_BINARY, real)) return out;
  const std::string binary = real, entry = "QVVH_CONFIG_DIR=" + configDir;
  for (pid_t pid : allProcesses()) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::string exe = linkOf(base + "/exe");
    if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
    if (exe != binary) continue;
    std::string env = slurp(base + "/environ");
    for (size_t at = 0; at < env.size();) {
      size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      if (env.compare(at, end - at, entry) == 0) {
        out.push_back(pid);
        break;
      }
      at = end + 1;
    }
  }
  return out;
}

std::vector<pid_t> listenersOn(int port) {
  std::vector<pid_t> out;
  std::set<std::string> sockets;
  for (const auto& inode : listeningInodes(port)) sockets.insert("socket:[" + inode + "]");
  if (sockets.empty()) return out;
  for (pid_t pid : allProcesses()) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(fds.c_str());
    if (!d) continue;
    bool holds = false;
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.' && sockets.count(linkOf(fds + "/" + e->d_name))) holds = true;
    ::closedir(d);
    if (holds) out.push_back(pid);
  }
  return out;
}

LockHolderChild::LockHolderChild(const std::string& path) {
  int ready[2];
  if (::pipe(ready) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only calls that are safe after fork in a program with threads.
    ::close(ready[0]);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    char ok = fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
    ssize_t w = ::write(ready[1], &ok, 1);
    (void)w;
    struct timespec pause {0, 100000000};
    for (int i = 0; i < 1200; ++i) ::nanosleep(&pause, nullptr);  // two minutes at most
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = 'n';
  if (pid_ > 0 && ::read(ready[0], &ok, 1) == 1) holding_ = ok == 'y';
  ::close(ready[0]);
}

LockHolderChild::~LockHolderChild() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace vh::test
