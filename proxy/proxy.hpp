#pragma once
// The local proxy: loopback listener, admission and local login, the connections being served,
// the upstream slot, the single path to the upstream (dial) and the statistics.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_set>

#include "common/jsontext.hpp"
#include "upstream/upstream.hpp"

namespace vh {

struct Stats {
  int64_t Active = 0;
  int64_t Total = 0;
  int64_t Failed = 0;
  int64_t BytesUp = 0;
  int64_t BytesDown = 0;
  int64_t LastOK = 0;
  int64_t LastErrAt = 0;
  std::string LastErrCode;
  std::string LastErrMsg;
  int64_t AuthDenied = 0;
  OrderedJson toJson() const;  // keys in declared order
};

class Proxy : public std::enable_shared_from_this<Proxy> {
 public:
  // Listens on 127.0.0.1:preferredPort, else on a port the system chooses.
  static std::expected<std::shared_ptr<Proxy>, std::string> ListenProxy(asio::any_io_executor ex,
                                                                       int preferredPort);

  const int Port;

  Task<void> Serve();
  void Close();
  void SetLocalKey(const std::string& user, const std::string& pass);
  const std::string& authUser() const { return authUser_; }
  const std::string& authPass() const { return authPass_; }

  bool keyOK(std::string_view user, std::string_view pass) const;
  void denied();

  std::optional<vh::Upstream> Upstream() const;
  bool SetUpstream(std::optional<vh::Upstream> u);
  vh::Stats Stats() const;
  void noteResult(const UpstreamError* err);
  Task<UpResult<ConnPtr>> dial(Deadline ctx, std::string host, int64_t port);

  // Relays both directions until both end; closes both connections.
  Task<void> pipe(ConnPtr client, ConnPtr upstream);

  // The counters the relays add to.
  std::atomic<int64_t>& bytesUp() { return bytesUp_; }
  std::atomic<int64_t>& bytesDown() { return bytesDown_; }

  Proxy(tcp::acceptor ln, int port);  // use ListenProxy

 private:
  void track(const ConnPtr& c, bool add);
  void closeAll();
  Task<void> handle(tcp::socket s);

  mutable std::shared_mutex mu_;
  std::optional<vh::Upstream> up_;
  vh::Stats stats_;
  mutable std::mutex statsMu_;
  std::atomic<int64_t> active_{0}, bytesUp_{0}, bytesDown_{0};
  tcp::acceptor ln_;
  bool shutdown_ = false;
  std::mutex connsMu_;
  std::unordered_set<std::shared_ptr<Conn>> conns_;
  std::string authUser_, authPass_;
};

}  // namespace vh
