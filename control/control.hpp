#pragma once
// The control API and the status page, served on the helper's loopback control port.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "instance/state.hpp"
#include "common/jsontext.hpp"
#include "control/request.hpp"
#include "proxy/proxy.hpp"

namespace vh {

inline constexpr const char* kTokenHeader = "X-QV-Token";

class Control : public std::enable_shared_from_this<Control> {
 public:
  std::shared_ptr<const State> st;
  std::shared_ptr<Proxy> px;
  std::shared_ptr<tcp::acceptor> ln;  // kept for the owner; the handler never touches it
  // Raised at most once, 200 ms after a quit request has been answered.
  std::function<void()> quit;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  // Fills w for r; the server writes it afterwards. May read r's body.
  Task<void> serveHTTP(Answer& w, ControlRequest& r);

  std::string uiURL() const;
  OrderedJson status() const;
  bool okHost(const ControlRequest& r) const;
  bool okOrigin(const ControlRequest& r) const;
  bool okToken(const ControlRequest& r) const;

  // Tests only: how long after the answer the quit signal is raised.
  std::chrono::milliseconds quitDelay{200};

 private:
  Task<void> serveAPI(Answer& w, ControlRequest& r);
  void raiseQuitLater(const asio::any_io_executor& ex);

  std::atomic<bool> quitting_{false};
};

// Status, "application/json", "no-store", and the value as one compact line.
void writeJSON(Answer& w, http::status code, const Json& v);
void writeJSON(Answer& w, http::status code, const OrderedJson& v);

// The plain-text error answer: the text and a line feed.
void writeError(Answer& w, http::status code, std::string_view text);

// Decodes the first JSON value of a POST application/json body of at most 8192 bytes through
// into(); answers 415 or 400 itself and returns false when anything is wrong.
inline constexpr size_t kBodyLimit = 8192;
Task<bool> decodeBody(Answer& w, ControlRequest& r, const std::function<bool(const Json&)>& into);

// The "/api/autostart" body.
struct AutostartBody {
  bool enabled = false;
};
bool autostartFromJson(const Json& j, AutostartBody& b);

}  // namespace vh
