#include <libproc.h>
#include <mach-o/dyld.h>
#include <malloc/malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/proc.h>
#include <sys/proc_info.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "instance/platform.hpp"

namespace vh {

const std::string& programName();

std::string selfPath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return programName();
  // The path the program was started by, possibly relative or through a symbolic link.
  return resolveProgramPath(buf.data(), "");
}

std::expected<Opener, std::string> startOpener(const std::string& url) {
  auto pid = spawnDetached("/usr/bin/open", {url});
  if (!pid) return std::unexpected(pid.error());
  return Opener{*pid, "open"};
}

ProcessFacts processFacts(pid_t pid) {
  ProcessFacts f;
  struct proc_bsdinfo bi {};
  if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &bi, sizeof bi) == static_cast<int>(sizeof bi)) {
    f.owner = bi.pbi_uid;
    f.ended = bi.pbi_status == SZOMB;
  }
  char path[PROC_PIDPATHINFO_MAXSIZE];
  int n = proc_pidpath(pid, path, sizeof path);
  if (n > 0) f.program = std::string(path, static_cast<size_t>(n));
  return f;
}

// The send buffer's bytes not yet acknowledged (unsent ones too, which a short request has none of).
std::optional<size_t> unackedBytes(int fd) {
  int n = 0;
  socklen_t len = sizeof n;
  if (::getsockopt(fd, SOL_SOCKET, SO_NWRITE, &n, &len) != 0 || n < 0) return std::nullopt;
  return static_cast<size_t>(n);
}

// The kernel's smoothed round trip, in milliseconds. Like every BSD it takes no sample from a SYN
// it sent again; it then reports 0, as it does for a path under a millisecond, and the time the
// connect took tells the two apart: a resent SYN waited the initial timeout of 1 s first.
std::optional<std::chrono::microseconds> connectRoundTrip(int fd, std::chrono::microseconds measured) {
  tcp_connection_info ci{};
  socklen_t len = sizeof ci;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_CONNECTION_INFO, &ci, &len) == 0 && ci.tcpi_srtt > 0)
    return std::chrono::milliseconds(ci.tcpi_srtt);
  if (measured >= std::chrono::seconds(1)) return std::nullopt;
  return measured;
}

// Every zone returns what it can; 0 asks for as much as it has.
void releaseFreeMemory() { ::malloc_zone_pressure_relief(nullptr, 0); }

}  // namespace vh
