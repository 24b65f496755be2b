#pragma once
// The helper lock: a record lock on "helper.lock" in the configuration folder that a helper takes
// before it listens and holds until its process ends. A helper that is starting has no state file
// yet, and one whose state file was removed has none any more; the lock still names its process,
// so that --quit, --install and --uninstall can find it, and no second helper of the user serves
// beside it.
//
// The system releases the lock when the process ends, however it ends, and tells another process
// which process holds it. A record lock also ends when its process closes any descriptor of the
// file: only the lock's owner opens the file in the helper.
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "instance/configfolder.hpp"

namespace vh {

inline constexpr const char* kHelperLockFile = "helper.lock";

// The taken lock; it lasts as long as the object (in a helper: the process).
class HelperLock {
 public:
  explicit HelperLock(int fd) : fd_(fd) {}
  ~HelperLock();
  HelperLock(HelperLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  HelperLock& operator=(HelperLock&& o) noexcept;
  HelperLock(const HelperLock&) = delete;
  HelperLock& operator=(const HelperLock&) = delete;

 private:
  int fd_ = -1;
};

// Another process holds the lock: its ID as the system reports it (0 when it does not say).
struct LockHolder {
  pid_t pid = 0;
};

// Takes the lock in dir without waiting, making the file (0600) when it is missing; a file there
// that is not the user's alone is replaced first. The lock, the process that holds it, or why
// neither could be had.
std::expected<std::variant<HelperLock, LockHolder>, std::string> tryHelperLock(const ConfigFolder& dir);

// The process that holds the lock of the configuration folder, if any. Nothing is made: without
// the folder or the file nobody holds it. Never call it in a process that holds the lock.
std::optional<LockHolder> helperLockHolder();

}  // namespace vh
