#include "common/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <vector>

namespace vh {
namespace {
int g_fd = -1;
}  // namespace

bool openLogFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  // The old descriptor is closed even when the new open failed. g_fd then becomes -1, so logging
  // stops instead of going on in the old file.
  if (g_fd >= 0) ::close(g_fd);
  g_fd = fd;
  return fd >= 0;
}

void useLogFile(int fd) {
  if (g_fd >= 0 && g_fd != fd) ::close(g_fd);
  g_fd = fd;
}

void closeLogFile() {
  if (g_fd >= 0) ::close(g_fd);
  g_fd = -1;
}

std::string formatLogLine(long long unixSeconds, std::string_view msg) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char head[64];
  std::snprintf(head, sizeof head, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = head;
  line.append(msg);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void logLine(std::string_view msg) {
  std::string line = formatLogLine(static_cast<long long>(::time(nullptr)), msg);
  if (g_fd < 0) return;
  // One write per line so processes sharing the file never interleave inside a line.
  size_t off = 0;
  // write may take only part of the line; the loop sends the rest, and an error drops what is
  // left.
  while (off < line.size()) {
    ssize_t n = ::write(g_fd, line.data() + off, line.size() - off);
    if (n < 0) return;
    off += static_cast<size_t>(n);
  }
}

namespace {

// Every throttled line alive, for flushThrottledLines. Built on first use, so that lines defined
// at namespace scope anywhere may register while statics are being made, and outlive them all.
std::vector<ThrottledLine*>& throttledLines() {
  static auto* lines = new std::vector<ThrottledLine*>;
  return *lines;
}

}  // namespace

ThrottledLine::ThrottledLine(Clock::duration period) : period_(period) {
  throttledLines().push_back(this);
}

ThrottledLine::~ThrottledLine() {
  std::erase(throttledLines(), this);
}

std::optional<std::string> ThrottledLine::note(std::string_view msg, Clock::time_point now) {
  if (last_ && now - *last_ < period_) {
    ++held_;
    heldMsg_.assign(msg);
    return std::nullopt;
  }
  std::string line(msg);
  // This occurrence and the ones held back since the last line.
  if (held_ > 0) line += " (" + std::to_string(held_ + 1) + " times since the last line)";
  last_ = now;
  held_ = 0;
  heldMsg_.clear();
  return line;
}

std::optional<std::string> ThrottledLine::takeHeld() {
  if (held_ == 0) return std::nullopt;
  std::string line = heldMsg_ + " (" + std::to_string(held_) + (held_ == 1 ? " time" : " times") +
                     " since the last line)";
  held_ = 0;
  heldMsg_.clear();
  return line;
}

void ThrottledLine::log(std::string_view msg) {
  if (auto line = note(msg, Clock::now())) logLine(*line);
}

void flushThrottledLines() {
  for (auto* line : throttledLines())
    if (auto held = line->takeHeld()) logLine(*held);
}

}  // namespace vh
