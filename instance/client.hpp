#pragma once
// How other instances reach the helper: the alive check, control API calls, quitting,
// background start. Every call starts from the state file anew.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "instance/state.hpp"
#include "common/jsontext.hpp"

namespace vh {

struct ClientLimits {
  std::chrono::milliseconds alive{1500};
  std::chrono::milliseconds call{5000};
  size_t answerLimit = 1048576;
  int quitChecks = 30;
  std::chrono::milliseconds quitPause{100};
  std::chrono::milliseconds startWait{8000};
  std::chrono::milliseconds startPause{150};
  // The file name of the program the state file's process must run; empty: this program's own.
  // Tests, which are other programs than the helper they start, name the helper's.
  std::string helperProgram;
};
// Process-wide; tests shorten them.
ClientLimits& clientLimits();

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One HTTP/1.1 exchange with 127.0.0.1:port, the whole of it bounded by timeout. Without
// readBody only the status line and headers are read.
std::expected<HttpAnswer, std::string> httpExchange(int64_t port, const std::string& method,
                                                    const std::string& path, const HeaderList& headers,
                                                    const std::optional<std::string>& jsonBody,
                                                    std::chrono::milliseconds timeout, bool readBody,
                                                    size_t bodyLimit);

// A state file's record whose helper has just proved to this process that it holds the record's
// control token. Only aliveState makes one, and only to one the token is sent: whatever else
// answers on a port named in a state file (a program that took a dead helper's port) never
// sees the token or anything sent with it.
class ProvenState {
 public:
  const State& state() const { return st_; }
  const State* operator->() const { return &st_; }
  operator const State&() const { return st_; }

 private:
  explicit ProvenState(State st) : st_(std::move(st)) {}
  friend std::optional<ProvenState> aliveState();
  friend bool quitRunning();
  State st_;
};

// The state file's helper, when its process may be ours and it proves it holds the token.
std::optional<ProvenState> aliveState();
std::expected<Json, std::string> controlCall(const ProvenState& st, const std::string& method,
                                             const std::string& path, const std::optional<Json>& body);
// Stops every helper of the user and waits for each to go: the state file's helper is asked to
// quit; one too old to prove itself is ended with SIGTERM when the system tells that its process
// is this program, and ours; and a helper that holds the helper lock without a state file (one
// still starting, or one whose file went missing) is ended with SIGTERM too, the lock naming its
// process. True when any was asked or told to stop.
bool quitRunning();
// Starts the program as a detached helper ("--background"): its process ID. The caller waits
// for it (awaitHelper) or leaves it to reapLater.
std::expected<pid_t, std::string> spawnHelper();
// Waits, within the start wait, until the helper started as child answers: its record, or that of
// the helper it stepped back for. Otherwise why not: how the child ended, or that it did not
// answer in time; a child still running then is stopped when stopSilent.
std::expected<ProvenState, std::string> awaitHelper(pid_t child, bool stopSilent);
std::expected<ProvenState, std::string> ensureHelper();

// open-status.html in the configuration folder, written for s: a file only the user can read that
// sends the browser on to the status page, so that the opener and the browser are given the
// file's address, never the page's key. Its absolute path, or why it could not be written.
std::expected<std::string, std::string> writeOpenStatusFile(const State& s);
// How long a page's opener is waited for where someone is told how it went (xdg-open and open
// end at once when they succeed); one still running then is taken as started.
inline constexpr std::chrono::milliseconds kOpenerWait{3000};
// What a person is told when the page did not open: why, and the file that opens it.
std::string pageNotOpened(const std::string& why, const std::string& file);
// Opens the status page of s in the default browser through that file, waiting up to `wait` for
// the opener (openURL). The failure, as pageNotOpened words it.
Status openStatusPage(const State& s, std::chrono::milliseconds wait);
// The helper removes the file with its state file: the key in it is dead then.
void removeOpenStatusFile();
// The file's text: a page that sends the browser to url at once, loading nothing.
std::string redirectPage(const std::string& url);
// "file://" and the absolute path, percent-encoded as a URL's path.
std::string fileURL(const std::string& absolutePath);

}  // namespace vh
