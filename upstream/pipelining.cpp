#include "upstream/pipelining.hpp"

#include "common/event.hpp"
#include "common/files.hpp"

namespace vh {

struct PipeliningVerdicts::Entry {
  Entry(asio::any_io_executor ex, std::string k) : key(std::move(k)), verdict(std::move(ex)) {}
  std::string key;  // the upstream's host and port
  bool accepted = false;
  bool leased = false;
  // What the waiters wait on. Those a verdict is for are woken in turn: woken all at once, a burst
  // of handshakes would all be under way at the same moment, each holding its frames.
  Event verdict;

  void wake() { verdict.notifyInTurn(); }
};

struct PipeliningVerdicts::Shared {
  std::unordered_set<std::string> refused;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries;

  void refuse(const std::string& key) { refused.insert(key); }
};

PipeliningVerdicts::PipeliningVerdicts() : shared_(std::make_shared<Shared>()) {}

PipeliningVerdicts::Lease::Lease(std::shared_ptr<Shared> s, std::shared_ptr<Entry> e)
    : shared_(std::move(s)), entry_(std::move(e)) {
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
  shared_->refuse(entry_->key);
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
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (!mayPipeline(key)) co_return Answer{Verdict::stepByStep, std::nullopt};
    auto& slot = keep->entries[key];
    if (!slot) slot = std::make_shared<Entry>(ex, key);
    std::shared_ptr<Entry> e = slot;
    if (e->accepted) co_return Answer{Verdict::pipelined, std::nullopt};
    if (!e->leased) co_return Answer{Verdict::findOut, Lease(keep, e)};
    if (std::chrono::steady_clock::now() >= until) co_return Answer{Verdict::unknown, std::nullopt};
    co_await e->verdict.wait(until);
  }
}

}  // namespace vh
