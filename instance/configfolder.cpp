#include "instance/configfolder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "instance/platform_paths.hpp"

namespace vh {

ConfigFolder::~ConfigFolder() {
  if (fd_ >= 0) ::close(fd_);
}

ConfigFolder::ConfigFolder(ConfigFolder&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

ConfigFolder& ConfigFolder::operator=(ConfigFolder&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

std::string ConfigFolder::pathOf(const std::string& name) const { return pathJoin({path_, name}); }

namespace {

std::string another(uid_t uid) { return "another account (uid " + std::to_string(uid) + ")"; }

std::string modeText(mode_t m) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
  return buf;
}

// *missing tells a folder that is not there (nothing to refuse) from one that is refused.
std::expected<ConfigFolder, std::string> openFolder(const std::string& path, bool create, bool* missing) {
  const std::string what = "configuration folder " + path;
  if (missing) *missing = false;
  if (create)
    if (auto r = mkdirAll(path, 0700); !r) return std::unexpected(what + ": " + r.error());
  const uid_t me = ::geteuid();
  struct stat at {};
  if (::lstat(path.c_str(), &at) != 0) {
    if (missing) *missing = errno == ENOENT;
    return std::unexpected(what + ": " + sysErr("open", path, errno));
  }
  // A link there is the user's choice only when the user made it; another account's link would
  // send the files into whatever folder of the user's it names.
  const bool link = S_ISLNK(at.st_mode);
  if (link && at.st_uid != me) return std::unexpected(what + " is a link of " + another(at.st_uid));
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (link ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    int e = errno;
    if (missing) *missing = e == ENOENT;  // also a link of the user's that names nothing
    return std::unexpected(what + ": " + sysErr("open", path, e));
  }
  ConfigFolder dir(fd, path);
  if (link) {
    // The link that was checked must be the one that was followed.
    struct stat again {};
    if (::lstat(path.c_str(), &again) != 0 || again.st_dev != at.st_dev || again.st_ino != at.st_ino)
      return std::unexpected(what + " changed while it was opened");
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(what + ": " + sysErr("stat", path, errno));
  if (st.st_uid != me) return std::unexpected(what + " belongs to " + another(st.st_uid));
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)
    return std::unexpected(what + ": " + sysErr("chmod", path, errno));
  return dir;
}

}  // namespace

std::expected<ConfigFolder, std::string> openConfigFolderAt(const std::string& path, bool create) {
  return openFolder(path, create, nullptr);
}

std::string configDir() { return configDirFor(hostOS(), processEnv()); }

std::expected<ConfigFolder, std::string> openConfigFolder(bool create) { return openConfigFolderAt(configDir(), create); }

Status checkConfigFolder() {
  bool missing = false;
  auto dir = openFolder(configDir(), false, &missing);
  if (!dir && !missing) return std::unexpected(dir.error());
  return {};
}

std::optional<std::string> distrustFile(const struct stat& st, mode_t refusedBits) {
  if (S_ISLNK(st.st_mode)) return "is a link";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != ::geteuid()) return "belongs to " + another(st.st_uid);
  // A second name may sit where others reach it, or be one of the user's files in disguise.
  if (st.st_nlink != 1) return "has other names (" + std::to_string(st.st_nlink) + " links)";
  if ((st.st_mode & refusedBits) != 0) return "is open to other accounts (mode " + modeText(st.st_mode) + ")";
  return std::nullopt;
}

std::expected<std::string, std::string> readOwnFile(const ConfigFolder& dir, const std::string& name,
                                                    mode_t refusedBits) {
  const std::string shown = dir.pathOf(name);
  // Without O_NONBLOCK a planted FIFO would hold the open until someone writes to it.
  int fd = ::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    struct stat at {};
    if (::fstatat(dir.fd(), name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(at.st_mode))
      return std::unexpected(shown + " is a link, not followed");
    return std::unexpected(sysErr("open", shown, e));
  }
  std::string out;
  std::optional<std::string> why;
  struct stat st {};
  if (::fstat(fd, &st) != 0) why = sysErr("stat", shown, errno);
  else if (auto d = distrustFile(st, refusedBits)) why = shown + " " + *d;
  char buf[8192];
  while (!why) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) why = sysErr("read", shown, errno);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (why) return std::unexpected(*why);
  return out;
}

int openOwnLog(const ConfigFolder& dir, const std::string& name, off_t rotateAbove) {
  const int d = dir.fd();
  struct stat st {};
  if (::fstatat(d, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // Never appended through: what the user alone does not control is taken away (a folder there
    // stays, and then no log can be had).
    if (distrustFile(st, 0)) ::unlinkat(d, name.c_str(), 0);
    // rename replaces a link at the older name rather than writing through it.
    else if (st.st_size > rotateAbove) ::renameat(d, name.c_str(), d, (name + ".1").c_str());
  }
  int fd = ::openat(d, name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT)
    fd = ::openat(d, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || distrustFile(st, 0)) {
    ::close(fd);
    return -1;
  }
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
  return fd;
}

}  // namespace vh
