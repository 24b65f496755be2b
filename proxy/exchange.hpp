#pragma once
// One plain exchange's parts, shared by the steps that move it: the request on its tunnel, the
// site's answer heads, the request's body, the answer and an upgrade.
#include <optional>
#include <string>

#include "common/event.hpp"
#include "proxy/sitetunnel.hpp"

namespace vh {

// What the browser's request decides about its exchange, read before it is rewritten for the site.
struct PlainPlan {
  bool upgrade = false;    // Connection and Upgrade stay for the site; its bytes are not counted
  bool keep = false;       // the browser keeps its connection after this exchange
  bool head = false;       // HEAD: no answer has a body, the front end's own pages included
  bool hasBody = false;
  bool retryable = false;  // may go again on a new tunnel when the kept one was found closed
  bool expectContinue = false;  // the browser may hold its body back until the site says go on
  bool http11 = false;     // the browser speaks HTTP/1.1: it may be sent interim answers and chunks
  Deadline until;          // the one limit of the whole exchange
};

// One exchange as it goes: its two ends, what the request decided, and the site's answer head.
struct Exchange {
  HttpPeer& browser;
  std::optional<SiteTunnel>& tunnel;  // a retry replaces it
  const PlainNeeds& needs;
  char* piece;
  PlainPlan plan;
  std::optional<ResParser> res;  // the site's last answer head

  HttpPeer& site() { return tunnel->side; }
};

// How reading the site's answer heads went: the final head is in the exchange's parser, or why
// none came.
struct SiteHead {
  error_code ec;
  bool browserGone = false;  // an interim answer could not be written to the browser
  bool siteSpoke = false;    // the site sent anything at all
};

// Reads the site's answer heads until the final one; interim ones go to the browser as they
// come, and a 100 sets goAhead when given.
Task<SiteHead> hearSite(Exchange& ex, Event* goAhead);

// How the request went to the site.
enum class Sent {
  answered,  // whole, and the site's final answer head is in the exchange's parser
  early,     // the site answered before the body's end: what the browser still sends of it is no request
  over,      // the exchange ended; the browser was told where that is its due
};

// Sends a request with a body while the site is heard.
Task<Sent> sendWithBody(Exchange& ex, ReqParser& rp);

// An upload and the hearing of the site's answer, side by side.
struct UploadAndAnswer {
  bool uploadFirst = false;           // the upload ended first
  std::optional<StreamResult> sent;   // none: the upload was stopped
  std::optional<SiteHead> heard;      // none: the hearing was stopped
};
// When the browser's side breaks, the exchange is over; when the site's final answer (or its end)
// comes, the upload stops. A failed write to the site stops nothing: its answer may be waiting.
// A fault of ours in either is thrown on.
Task<UploadAndAnswer> uploadWhileHearing(Task<StreamResult> upload, Task<SiteHead> hear);

}  // namespace vh
