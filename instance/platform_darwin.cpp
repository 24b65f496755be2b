#include <libproc.h>
#include <mach-o/dyld.h>
#include <malloc/malloc.h>
#include <sys/proc.h>
#include <sys/proc_info.h>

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

// Every zone returns what it can; 0 asks for as much as it has.
void releaseFreeMemory() { ::malloc_zone_pressure_relief(nullptr, 0); }

}  // namespace vh
