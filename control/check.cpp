#include "control/check.hpp"

namespace vh {
namespace {

std::string_view loginFinding(const UpstreamCheck& c) {
  if (!c.upstream) return "not-reached";
  if (c.upstream->kind() != UpstreamKind::socks5) return "not-checked";
  if (!c.error) return c.upstream->username.empty() ? "not-needed" : "accepted";
  if (c.error->code == UpstreamCode::auth) return "refused";
  return "not-reached";
}

// Whether a connection to the proxy was made: the codes that say it was not are the dial's own.
bool reached(const UpstreamCheck& c) {
  if (!c.error) return true;
  switch (c.error->code) {
    case UpstreamCode::noUpstream:
    case UpstreamCode::unreachable:
    case UpstreamCode::timeout:
      return false;
    default:
      return true;
  }
}

}  // namespace

OrderedJson checkAnswer(const UpstreamCheck& c) {
  OrderedJson j = OrderedJson::object();
  if (c.error) {
    j["code"] = codeText(c.error->code);
    j["error"] = c.error->msg;
  }
  j["login"] = loginFinding(c);
  j["ms"] = static_cast<int64_t>(c.took.count());
  j["ok"] = !c.error.has_value();
  j["reachable"] = reached(c);
  j["upstream"] = c.upstream ? c.upstream->view().toJson() : OrderedJson(nullptr);
  return j;
}

Task<void> answerCheck(std::shared_ptr<Proxy> px, Answer& w, Deadline until) {
  UpstreamCheck found = co_await px->check(until);
  writeJSON(w, http::status::ok, checkAnswer(found));
}

}  // namespace vh
