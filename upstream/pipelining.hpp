#pragma once
// Whether an upstream takes pipelined SOCKS5 bytes (greeting, login and CONNECT in one write).
// Until that is known, one handshake holds the lease to find out and the others wait for its
// verdict. The upstreams that dropped such bytes stay known for the process's life; that they
// take them is forgotten when the upstream setting changes.
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "upstream/upstream.hpp"

namespace vh {

class PipeliningVerdicts {
  struct Entry;
  struct Shared;

 public:
  // Held by the one handshake that finds out. Recording the verdict wakes the waiters; a lease
  // given up without one lets the next waiter find out.
  class Lease {
   public:
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    void accepts();  // the upstream answered the pipelined bytes
    void refuses();  // it dropped them

   private:
    friend class PipeliningVerdicts;
    Lease(std::shared_ptr<Shared> s, std::shared_ptr<Entry> e);
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Entry> entry_;
  };

  enum class Verdict {
    pipelined,   // it takes them
    stepByStep,  // it does not, or pipelining is switched off
    findOut,     // unknown: the lease is the caller's
    unknown,     // another handshake is finding out and until came first
  };
  struct Answer {
    Verdict verdict;
    std::optional<Lease> lease;  // with findOut
  };

  PipeliningVerdicts();
  // The verdict for the upstream keyed by key (its host and port), waiting by until at most
  // while another handshake finds it out.
  Task<Answer> ask(const std::string& key, Deadline until);
  // Whether pipelining may be tried: not refused, and not switched off by QVVH_NO_PIPELINE=1
  // (read on every call, so that it can be set while the helper runs).
  bool mayPipeline(const std::string& key) const;
  // Without waiting: whether the upstream is known to take them (and may still be sent them).
  bool knownToTake(const std::string& key) const;
  // A refusal learnt without the lease: by a pipelined handshake on an upstream believed to
  // take them.
  void refuse(const std::string& key);
  // The upstream setting changed: which upstreams accept pipelined bytes is forgotten (the
  // refusals stay), and every waiter asks again.
  void forgetAccepted();

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace vh
