#pragma once
// The helper's log file: one timestamped line per event.
#include <string>
#include <string_view>

namespace vh {

// Opens (creating with mode 0600) the log file for appending; later logLine calls write there.
// Returns false when it cannot be opened: log output is then discarded.
bool openLogFile(const std::string& path);
void closeLogFile();

// One "YYYY/MM/DD HH:MM:SS message" line in local time. Does nothing before openLogFile.
void logLine(std::string_view msg);

// The line as it would be written at the given time (for tests).
std::string formatLogLine(long long unixSeconds, std::string_view msg);

}  // namespace vh
