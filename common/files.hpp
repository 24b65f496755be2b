#pragma once
// Small file-system calls with errors as text ("op path: reason"), the form people see them in.
#include <expected>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vh {

using Status = std::expected<void, std::string>;

std::string sysErr(std::string_view op, std::string_view path, int err);

// Environment variable, or "" when unset.
std::string env(const char* name);

// Joins and cleans like a platform path join: no doubled or trailing separators, "." and ".."
// resolved lexically; an empty result is ".".
std::string pathJoin(std::initializer_list<std::string_view> parts);
std::string cleanPath(std::string_view p);

// Creates dir and its missing parents with mode; an existing directory keeps its mode.
Status mkdirAll(const std::string& dir, mode_t mode);

// Creates or truncates path and writes data; mode applies when the file is created.
Status writeFile(const std::string& path, std::string_view data, mode_t mode);

std::expected<std::string, std::string> readFile(const std::string& path);

// Writes data to a temporary file beside path, then renames it over path, so a reader (or a
// crash) only ever sees the old whole file or the new one. The temporary name is path + ".tmp" +
// the process ID; a leftover there is removed first and the file is then created exclusively,
// never through a symbolic link. The new file gets exactly mode. On failure the temporary file
// is removed and path is untouched.
Status replaceFile(const std::string& path, std::string_view data, mode_t mode);
// The same for the file name inside the folder open at dirfd, so that a folder swapped under its
// path cannot redirect the write; errors name the file as dirPath/name.
Status replaceFileAt(int dirfd, const std::string& dirPath, const std::string& name, std::string_view data,
                     mode_t mode);

// replaceFile, unless path already is a regular file with exactly these bytes and this mode:
// then nothing is touched (same inode, same times).
enum class Updated { unchanged, replaced };
std::expected<Updated, std::string> updateFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace vh
