#pragma once
// The configuration folder as every instance uses it: the user's alone. Whoever can create files
// there can plant a key, a state file that names their own server, or a log that is a link to one
// of the user's files; so the folder is checked before anything in it is read or written, and its
// files are reached through the checked folder's descriptor, never through its path again.
#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>

#include "common/files.hpp"

namespace vh {

// An open configuration folder that passed the check.
class ConfigFolder {
 public:
  ConfigFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~ConfigFolder();
  ConfigFolder(ConfigFolder&& o) noexcept;
  ConfigFolder& operator=(ConfigFolder&& o) noexcept;
  ConfigFolder(const ConfigFolder&) = delete;
  ConfigFolder& operator=(const ConfigFolder&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // A file of the folder as people see it in messages.
  std::string pathOf(const std::string& name) const;

 private:
  int fd_ = -1;
  std::string path_;
};

// Opens the folder at path for use. It must belong to the effective user; a symbolic link at its
// last component is followed only when the link is the user's too. Group and other access is taken
// away (the folder becomes 0700). With create, a missing folder is made first (0700, parents too).
std::expected<ConfigFolder, std::string> openConfigFolderAt(const std::string& path, bool create);
// The configuration folder's path on this system, as the environment places it.
std::string configDir();
// openConfigFolderAt for configDir().
std::expected<ConfigFolder, std::string> openConfigFolder(bool create);

// Whether the configuration folder may be used, for callers that refuse before they do anything:
// an error only for a folder that exists and is refused (a missing one is made by its first writer).
Status checkConfigFolder();

// Why st (of a name in the folder, not followed if a link) is no file the user alone controls, or
// nothing when it is: a regular file of the effective user, with no other name, and none of the
// access bits in refusedBits (022: others may change it; 077: others may read it too).
std::optional<std::string> distrustFile(const struct stat& st, mode_t refusedBits);

// The bytes of name in the folder, read without following a link, when distrustFile finds nothing
// against it; otherwise the reason, naming the file.
std::expected<std::string, std::string> readOwnFile(const ConfigFolder& dir, const std::string& name,
                                                    mode_t refusedBits);

// name in the folder opened for appending, a file of the user's alone: whatever else sits at the
// name (a link, another account's file, a second name of some other file) is removed and a new
// file made (0600); a log larger than rotateAbove bytes is first renamed to name + ".1". -1 when
// no such file can be had.
int openOwnLog(const ConfigFolder& dir, const std::string& name, off_t rotateAbove);

}  // namespace vh
