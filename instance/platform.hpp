#pragma once
// The few calls that differ between macOS and other systems.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vh {

// Remembered at start; selfPath falls back to it when the executable's path cannot be learned.
void setProgramName(const char* argv0);

// Absolute path of the running executable with symbolic links resolved.
std::string selfPath();

// given (an argv[0], or what the system reports) made absolute against the working folder with
// symbolic links resolved; a name without a "/" is first looked up in searchPath (PATH's form),
// as execvp found it. given itself when nothing resolves.
std::string resolveProgramPath(const std::string& given, const std::string& searchPath);

// Shows url in the default browser without waiting; failures are silent.
void openURL(const std::string& url);

// Starts path with args in a new session (no terminal, own process group), with standard
// streams on /dev/null, without a shell. Returns the child's process ID.
std::expected<pid_t, std::string> spawnDetached(const std::string& path, const std::vector<std::string>& args);

// Bytes written to the TCP socket fd that the peer has not acknowledged yet, whether they left
// this machine or not; nullopt where the system cannot tell.
std::optional<size_t> unackedBytes(int fd);

// The round trip of the connect just completed on the TCP socket fd: the kernel's measurement
// where it has one, else `measured` (the connect's time as seen here). None when the only sample
// would span a SYN sent again, whose answer cannot be told from the first one's (Karn's rule).
std::optional<std::chrono::microseconds> connectRoundTrip(int fd, std::chrono::microseconds measured);

// Tells the allocator to hand the free memory it holds back to the system, as after a burst of
// work whose memory is freed but would stay resident; nothing where the allocator has no such call.
void releaseFreeMemory();

}  // namespace vh
