#include "upstream/pipelining.hpp"

#include <algorithm>

#include "common/files.hpp"

namespace vh {

struct PipeliningVerdicts::Entry {
  bool accepted = false;
  bool leased = false;
  std::vector<asio::steady_timer*> waiters;  // each removes itself when it stops waiting
  // Those a verdict is for, woken one after another, each by the one before it: woken all at
  // once, a burst of handshakes would all be under way at the same moment, each holding its
  // frames. A waiter that waits again joins waiters, not these.
  std::vector<asio::steady_timer*> waking;

  void wake() {
    waking.insert(waking.end(), waiters.begin(), waiters.end());
    waiters.clear();
    wakeNext();
  }
  void wakeNext() {
    if (waking.empty()) return;
    auto* t = waking.front();
    waking.erase(waking.begin());
    t->cancel();
  }
  void leave(asio::steady_timer* t) {
    std::erase(waiters, t);
    std::erase(waking, t);
  }
};

struct PipeliningVerdicts::Shared {
  std::unordered_set<std::string> refused;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries;

  void refuse(const std::string& key) { refused.insert(key); }
};

PipeliningVerdicts::PipeliningVerdicts() : shared_(std::make_shared<Shared>()) {}

PipeliningVerdicts::Lease::Lease(std::shared_ptr<Shared> s, std::string key, std::shared_ptr<Entry> e)
    : shared_(std::move(s)), key_(std::move(key)), entry_(std::move(e)) {
  entry_->leased = true;
}

PipeliningVerdicts::Lease::~Lease() {
  if (!entry_) return;
  entry_->leased = false;
  entry_->wake();
}

void PipeliningVerdicts::Lease::accepts() {
  if (!entry_) return;
  entry_->accepted = true;
  entry_->wake();
}

void PipeliningVerdicts::Lease::refuses() {
  if (!entry_) return;
  shared_->refuse(key_);
  entry_->wake();
}

bool PipeliningVerdicts::mayPipeline(const std::string& key) const {
  if (shared_->refused.count(key)) return false;
  return env("QVVH_NO_PIPELINE") != "1";
}

bool PipeliningVerdicts::knownToTake(const std::string& key) const {
  auto it = shared_->entries.find(key);
  return it != shared_->entries.end() && it->second->accepted && mayPipeline(key);
}

void PipeliningVerdicts::refuse(const std::string& key) { shared_->refuse(key); }

void PipeliningVerdicts::forgetAccepted() {
  auto old = std::move(shared_->entries);
  shared_->entries.clear();
  for (auto& [key, e] : old) e->wake();
}

Task<PipeliningVerdicts::Answer> PipeliningVerdicts::ask(const std::string& key, Deadline until) {
  auto keep = shared_;
  for (;;) {
    if (!mayPipeline(key)) co_return Answer{Verdict::stepByStep, std::nullopt};
    auto& slot = keep->entries[key];
    if (!slot) slot = std::make_shared<Entry>();
    std::shared_ptr<Entry> e = slot;
    if (e->accepted) co_return Answer{Verdict::pipelined, std::nullopt};
    if (!e->leased) co_return Answer{Verdict::findOut, Lease(keep, key, e)};
    if (std::chrono::steady_clock::now() >= until) co_return Answer{Verdict::unknown, std::nullopt};
    asio::steady_timer t(co_await asio::this_coro::executor, until);
    e->waiters.push_back(&t);
    struct Leave {
      Entry& e;
      asio::steady_timer* t;
      ~Leave() { e.leave(t); }
    } leave{*e, &t};
    co_await t.async_wait(asTuple);
    e->leave(&t);
    e->wakeNext();
  }
}

}  // namespace vh
