#pragma once
// A race's outcome as a value a test's task can return (a won socket cannot be made empty).
#include <optional>

#include "upstream/attempts.hpp"

namespace vh::test {

struct RaceOutcome {
  std::optional<RaceWin> win;
  error_code err;
  explicit operator bool() const { return win.has_value(); }
  RaceWin* operator->() { return &*win; }
  error_code error() const { return err; }
};

inline Task<RaceOutcome> outcome(Task<std::expected<RaceWin, error_code>> race) {
  auto r = co_await std::move(race);
  if (r) co_return RaceOutcome{std::move(*r), {}};
  co_return RaceOutcome{std::nullopt, r.error()};
}

}  // namespace vh::test
