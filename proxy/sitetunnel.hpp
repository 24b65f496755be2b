#pragma once
// What a plain exchange stands on: the proxy's dial and limits as the exchange needs them, and the
// tunnel to the site that carries it.
#include <chrono>
#include <functional>
#include <string>

#include "http/message.hpp"
#include "stream/conn.hpp"
#include "stream/relay.hpp"
#include "upstream/upstream.hpp"

namespace vh {

using ReqParser = http::request_parser<http::buffer_body>;
using ResParser = http::response_parser<http::buffer_body>;

struct HttpLimits {
  std::chrono::steady_clock::duration dial;      // waiting for a connection to the site
  std::chrono::steady_clock::duration exchange;  // one plain exchange, bodies included
  std::chrono::steady_clock::duration idle;      // a kept browser connection between requests
};

// A connection to host:port through the upstream, or why there is none by until.
using SiteDial = std::function<Task<UpResult<ConnPtr>>(Deadline until, std::string host, int64_t port)>;

// What plain exchanges need of the proxy, and no more.
struct PlainNeeds {
  SiteDial dial;
  HttpLimits limits;
  RelayCounts& counts;  // what plain exchanges carry; an upgrade's bytes are the relay's to count
};

// The tunnel to the site of the last plain request, kept for the next one to the same place.
struct SiteTunnel {
  SiteTunnel(ConnPtr c, std::string k) : closing(c), side(std::move(c)), key(std::move(k)) {}
  CloseUnlessKept closing;  // closed with the tunnel, unless an upgrade hands it to the relay
  HttpPeer side;
  std::string key;    // host:port it goes to
  bool fresh = true;  // dialled for the request now being served
};

}  // namespace vh
