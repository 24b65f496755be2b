#pragma once
// The few calls that differ between macOS and other systems.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/files.hpp"

namespace vh {

// Remembered at start; selfPath falls back to it when the executable's path cannot be learned.
void setProgramName(const char* argv0);

// Absolute path of the running executable with symbolic links resolved.
std::string selfPath();

// given (an argv[0], or what the system reports) made absolute against the working folder with
// symbolic links resolved; a name without a "/" is first looked up in searchPath (PATH's form),
// as execvp found it. given itself when nothing resolves.
std::string resolveProgramPath(const std::string& given, const std::string& searchPath);

// The system's opener (macOS "open", elsewhere xdg-open) started on url, detached: its process
// and its name for messages, or why none could be started (none found, or the start failed).
struct Opener {
  pid_t pid = 0;
  std::string name;
};
std::expected<Opener, std::string> startOpener(const std::string& url);

// How a child of this process has ended, asked without waiting: nothing while it runs; else
// success, or the failure as "<name> exited with status N" or "<name> was ended by signal N".
// The ended child is reaped.
std::optional<Status> childEnded(pid_t pid, const std::string& name);

// A child that still runs is left to a thread that waits for its end, so that it never lingers
// as a zombie while this process runs.
void reapLater(pid_t pid);

// Shows url in the default browser: starts the opener and waits up to `wait` for its end. An
// opener that cannot be started, or that ends with a failure within the wait, is the error; one
// still running after the wait counts as started (some stay as long as the browser they started).
Status openURL(const std::string& url, std::chrono::milliseconds wait);

// What the system cheaply tells of a process, as far as it tells anything.
enum class ProcessLook {
  gone,            // no such process, or one that has ended and waits to be reaped
  foreign,         // another account's
  otherProgram,    // runs a program file of another name
  unknownProgram,  // this account's; which program it runs the system does not say
  thisProgram,     // this account's, running a program file named `program`
};
// program is a file name without folders. A file replaced while the process runs (an upgrade
// in place) still counts by its name.
ProcessLook lookAtProcess(int64_t pid, const std::string& program);

// What lookAtProcess asks of each system beyond kill(pid, 0): the owner and the program file's
// path where the system reports them cheaply; ended when the process has ended (a zombie).
struct ProcessFacts {
  bool ended = false;
  std::optional<uid_t> owner;
  std::optional<std::string> program;
};
ProcessFacts processFacts(pid_t pid);

// Starts path with args in a new session (no terminal, own process group), with standard
// streams on /dev/null, without a shell. Returns the child's process ID.
std::expected<pid_t, std::string> spawnDetached(const std::string& path, const std::vector<std::string>& args);

// Tells the allocator to hand the free memory it holds back to the system, as after a burst of
// work whose memory is freed but would stay resident; nothing where the allocator has no such call.
void releaseFreeMemory();

}  // namespace vh
