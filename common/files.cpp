#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vh {

std::string sysErr(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  // The reason follows a colon, so its first capital is lowered: "No such file" becomes "no such
  // file". A second character up to 'Z' stops this, which keeps "I/O error" as it is.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' && (reason.size() < 2 || reason[1] > 'Z'))
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += reason;
  return out;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // ".." takes back the part before it, unless that is itself an unresolved "..". With nothing
      // to take back it is kept in a relative path and dropped at the root: "a/../../b" gives
      // "../b", "/../b" gives "/b".
      if (!out.empty() && out.back() != "..") out.pop_back();
      else if (!rooted) out.push_back(part);
    } else {
      out.push_back(part);
    }
    i = j + 1;
  }
  std::string r = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) r += '/';
    r += out[k];
  }
  return r.empty() ? "." : r;
}

std::string pathJoin(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  if (joined.empty()) return "";
  return cleanPath(joined);
}

Status mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(sysErr("mkdir", dir, ENOTDIR));
  }
  size_t slash = dir.find_last_of('/');
  // Parents are made first, by recursion. For "/a/b" the parent "/a" has its slash at position 0,
  // so the recursion stops there and the root is never created.
  if (slash != std::string::npos && slash > 0) {
    std::string parent = dir.substr(0, slash);
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    if (!parent.empty()) {
      auto r = mkdirAll(parent, mode);
      if (!r) return r;
    }
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int e = errno;
    // Someone else may have made the folder since the first stat, and that is success. A trailing
    // slash also ends here: for "a/b/" the recursion has already made "a/b".
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(sysErr("mkdir", dir, e));
  }
  return {};
}

namespace {

Status writeAll(int fd, const std::string& path, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysErr("write", path, errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Status writeFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(sysErr("open", path, errno));
  Status r = writeAll(fd, path, data);
  if (::close(fd) != 0 && r) r = std::unexpected(sysErr("close", path, errno));
  return r;
}

std::expected<std::string, std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sysErr("open", path, errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(sysErr("read", path, e));
    }
    // Zero bytes means end of file; the size is not asked for beforehand, so a file that grows
    // while being read is still read to its end.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status replaceFileAt(int dirfd, const std::string& dirPath, const std::string& name, std::string_view data,
                     mode_t mode) {
  const std::string tmp = name + ".tmp" + std::to_string(::getpid());
  const std::string shownTmp = dirPath.empty() ? tmp : pathJoin({dirPath, tmp});
  // Whatever sits at the temporary name (a crash's leftover, a planted link) goes first; a
  // folder there cannot be unlinked and makes the exclusive create below fail.
  if (::unlinkat(dirfd, tmp.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM)
    return std::unexpected(sysErr("remove", shownTmp, errno));
  int fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(sysErr("open", shownTmp, errno));
  Status r = writeAll(fd, shownTmp, data);
  // The umask may have narrowed the mode; the files have fixed modes whoever writes them.
  if (r && ::fchmod(fd, mode) != 0) r = std::unexpected(sysErr("chmod", shownTmp, errno));
  if (r && ::fsync(fd) != 0) r = std::unexpected(sysErr("sync", shownTmp, errno));
  if (::close(fd) != 0 && r) r = std::unexpected(sysErr("close", shownTmp, errno));
  if (r && ::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0)
    r = std::unexpected(sysErr("rename", shownTmp, errno));
  if (!r) ::unlinkat(dirfd, tmp.c_str(), 0);
  return r;
}

Status replaceFile(const std::string& path, std::string_view data, mode_t mode) {
  return replaceFileAt(AT_FDCWD, "", path, data, mode);
}

std::expected<Updated, std::string> updateFile(const std::string& path, std::string_view data, mode_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == mode &&
      static_cast<size_t>(st.st_size) == data.size()) {
    auto old = readFile(path);
    if (old && *old == data) return Updated::unchanged;
  }
  if (auto r = replaceFile(path, data, mode); !r) return std::unexpected(r.error());
  return Updated::replaced;
}

}  // namespace vh
