#pragma once
// control/: the helper's loopback control port: its API and status page, answered by Control, a
// pure handler from a whole request to its answer, behind a small HTTP/1.1 server.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/asio.hpp"
#include "common/jsontext.hpp"
#include "instance/state.hpp"
#include "control/request.hpp"
#include "proxy/proxy.hpp"

namespace vh {

inline constexpr const char* kTokenHeader = "X-QV-Token";

// The answer to one request, and whether it asked the helper to quit: the server raises that
// once the answer is written.
struct ControlReply {
  Answer answer;
  bool quit = false;
  // An answer that needs I/O first (the upstream check): the server awaits this, which fills in
  // the answer by finishBy at the latest, and then writes it within its write limit.
  std::function<Task<void>(Answer&)> finish;
  std::chrono::steady_clock::time_point finishBy{};
};

class Control : public std::enable_shared_from_this<Control> {
 public:
  // quit is raised at most once, quitDelay after a quit request has been answered.
  Control(std::shared_ptr<const State> st, std::shared_ptr<Proxy> px, std::function<void()> quit,
          std::chrono::milliseconds quitDelay = std::chrono::milliseconds(200));

  // Whether handle() looks at r's body. The server reads the body before handle() only then,
  // so an interim "100 Continue" goes only to requests whose body is used.
  bool wantsBody(const ControlRequest& r) const;
  // Whether the body read so far holds all that handle() uses: the first JSON value counts, and
  // whatever the client sends after it stays unread.
  static bool bodyComplete(std::string_view body);

  // The answer to r. No I/O: the server reads the request before and writes the answer after;
  // what needs I/O is left to the reply's finish.
  ControlReply handle(const ControlRequest& r);

  // Raises quit after the delay, once; later calls do nothing.
  void raiseQuitLater(const asio::any_io_executor& ex);

  std::string uiURL() const;
  OrderedJson status() const;
  bool okHost(const ControlRequest& r) const;
  bool okOrigin(const ControlRequest& r) const;
  bool okToken(const ControlRequest& r) const;

  std::chrono::milliseconds quitDelay() const { return quitDelay_; }
  // Tests only: the moment the uptime counts from (construction otherwise).
  void setStart(std::chrono::steady_clock::time_point t) { start_ = t; }

 private:
  enum class Route;
  Route route(const ControlRequest& r) const;
  void servePage(Answer& w) const;
  void prove(Answer& w, const ControlRequest& r) const;
  void setUpstream(Answer& w, const ControlRequest& r);
  void setAutostartFrom(Answer& w, const ControlRequest& r);
  void startCheck(ControlReply& out);

  std::shared_ptr<const State> st_;
  std::shared_ptr<Proxy> px_;
  std::function<void()> quit_;
  std::chrono::milliseconds quitDelay_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  bool quitting_ = false;
};

// Decodes the first JSON value of a POST application/json body through into(); answers 415 or
// 400 itself and returns false when anything is wrong. The server reads at most kBodyLimit
// bytes of a body, so a value that ends later is not found.
inline constexpr size_t kBodyLimit = 8192;
bool decodeBody(Answer& w, const ControlRequest& r, const std::function<bool(const Json&)>& into);

// The "/api/autostart" body.
struct AutostartBody {
  bool enabled = false;
};
bool autostartFromJson(const Json& j, AutostartBody& b);

}  // namespace vh
