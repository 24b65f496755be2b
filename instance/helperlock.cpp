#include "instance/helperlock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vh {

HelperLock::~HelperLock() {
  if (fd_ >= 0) ::close(fd_);
}

HelperLock& HelperLock::operator=(HelperLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

namespace {

struct flock wholeFile(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return fl;
}

// Who holds a lock that conflicts with a write lock on fd; none when nobody does.
std::optional<LockHolder> holderOf(int fd) {
  struct flock fl = wholeFile(F_WRLCK);
  if (::fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return std::nullopt;
  return LockHolder{fl.l_pid > 0 ? fl.l_pid : 0};
}

}  // namespace

std::expected<std::variant<HelperLock, LockHolder>, std::string> tryHelperLock(const ConfigFolder& dir) {
  const int d = dir.fd();
  const std::string shown = dir.pathOf(kHelperLockFile);
  struct stat st {};
  // The lock means something only on a file of the user's: whatever else sits there goes.
  if (::fstatat(d, kHelperLockFile, &st, AT_SYMLINK_NOFOLLOW) == 0 && distrustFile(st, 0))
    ::unlinkat(d, kHelperLockFile, 0);
  int fd = ::openat(d, kHelperLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(sysErr("open", shown, errno));
  HelperLock lock(fd);
  if (::fstat(fd, &st) != 0) return std::unexpected(sysErr("stat", shown, errno));
  if (auto why = distrustFile(st, 0)) return std::unexpected(shown + " " + *why);
  // A holder may let go between the two calls; then the lock is tried again.
  for (int i = 0; i < 3; ++i) {
    struct flock fl = wholeFile(F_WRLCK);
    if (::fcntl(fd, F_SETLK, &fl) == 0) return lock;
    if (errno != EACCES && errno != EAGAIN) return std::unexpected(sysErr("lock", shown, errno));
    if (auto holder = holderOf(fd)) return *holder;
  }
  return LockHolder{};
}

std::optional<LockHolder> helperLockHolder() {
  auto dir = openConfigFolder(false);
  if (!dir) return std::nullopt;
  int fd = ::openat(dir->fd(), kHelperLockFile, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<LockHolder> holder;
  if (::fstat(fd, &st) == 0 && !distrustFile(st, 0)) holder = holderOf(fd);
  ::close(fd);  // this process holds no lock on the file, so closing ends none
  return holder;
}

}  // namespace vh
