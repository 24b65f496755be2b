#pragma once
// The helper's log file: one timestamped line per event. Written on the helper's one thread
// alone (the command line and the native host never log), so nothing here takes a lock.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vh {

// Opens (creating with mode 0600) the log file for appending; later logLine calls write there.
// Returns false when it cannot be opened: log output is then discarded.
bool openLogFile(const std::string& path);
// Later logLine calls write to fd, an open descriptor the log now owns (-1: discard them).
void useLogFile(int fd);
void closeLogFile();

// One "YYYY/MM/DD HH:MM:SS message" line in local time. Does nothing before openLogFile.
void logLine(std::string_view msg);

// The line as it would be written at the given time (for tests).
std::string formatLogLine(long long unixSeconds, std::string_view msg);

// A line that outside input can make happen again and again: written at most once per period, so
// that no peer can grow the log. The line written after a quiet spell says how many times it
// happened since the last one; the message stays at its start for readers that look for it.
// Occurrences still held back when the program stops are written by flushThrottledLines.
class ThrottledLine {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ThrottledLine(Clock::duration period = std::chrono::minutes(1));
  ~ThrottledLine();
  ThrottledLine(const ThrottledLine&) = delete;
  ThrottledLine& operator=(const ThrottledLine&) = delete;

  // One more occurrence at now: the text to write, or nothing while the period runs.
  std::optional<std::string> note(std::string_view msg, Clock::time_point now);
  // note() with the clock, written with logLine.
  void log(std::string_view msg);
  // The line for the occurrences held back since the last one (the last message, with their
  // count), or nothing when none is; they count as written.
  std::optional<std::string> takeHeld();

 private:
  Clock::duration period_;
  std::optional<Clock::time_point> last_;  // when the last line was written
  long long held_ = 0;                     // occurrences since then that were not written
  std::string heldMsg_;                    // the last of them
};

// Writes, for every throttled line, the occurrences it still holds back: at the latest when the
// program stops, so that no count is lost.
void flushThrottledLines();

}  // namespace vh
