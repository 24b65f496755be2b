// The proxy as its HTTP sessions see it: the one place that hands the session policy what it
// may use of the proxy.
#include "proxy/http.hpp"
#include "proxy/httpsession.hpp"
#include "proxy/proxy.hpp"

namespace vh {
namespace {

class ProxyHost final : public HttpSessionHost {
 public:
  explicit ProxyHost(Proxy& px) : px_(px) {}
  Limits limits() const override { return {px_.dialLimit, px_.httpExchangeLimit, px_.httpIdleLimit}; }
  bool loginOK(const http::fields& h) const override { return proxyAuthOK(px_.login(), h); }
  void denied() override { px_.denied(); }
  Task<UpResult<ConnPtr>> dial(Deadline until, std::string host, int64_t port) override {
    return px_.dial(until, std::move(host), port);
  }
  Task<void> pipe(ConnPtr client, ConnPtr site) override { return px_.pipe(std::move(client), std::move(site)); }
  RelayCounts& traffic() override { return px_.traffic(); }
  KeylessBudget* keylessBudget() override { return &px_.keyless; }

 private:
  Proxy& px_;
};

}  // namespace

Task<void> Proxy::serveHTTP(ConnPtr c) {
  ProxyHost host(*this);
  co_await serveHttpSession(host, std::move(c));
}

}  // namespace vh
