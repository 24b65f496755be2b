#pragma once
// A resolver for the HostResolver seam that answers from a table and counts the lookups: no name
// leaves the test.
#include <initializer_list>
#include <map>
#include <string>

#include "upstream/proxyaddrs.hpp"

namespace vh::test {

// Names not in the table are not found.
struct FakeDns {
  std::map<std::string, ResolvedAddrs> answers;
  std::map<std::string, int> calls;

  void set(const std::string& name, std::initializer_list<const char*> addrs) {
    std::vector<asio::ip::address> v;
    for (auto* a : addrs) v.push_back(asio::ip::make_address(a));
    answers[name] = v;
  }
  void fail(const std::string& name, error_code ec) { answers[name] = std::unexpected(ec); }

  HostResolver resolver() {
    return [this](std::string host, Deadline until) { return lookup(this, std::move(host), until); };
  }

 private:
  static Task<ResolvedAddrs> lookup(FakeDns* dns, std::string host, Deadline) {
    ++dns->calls[host];
    auto it = dns->answers.find(host);
    if (it == dns->answers.end()) co_return std::unexpected(error_code(asio::error::host_not_found));
    co_return it->second;
  }
};

}  // namespace vh::test
