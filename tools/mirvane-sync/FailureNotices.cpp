/*
 * Failures gather by kind in kinds_ through failed(); due() turns each pending count into a notice
 * and restarts that kind's interval, and nextDue() gives the time from which due() has something
 * to return.
 */
#include "FailureNotices.h"

#include <algorithm>

#include <fmt/format.h>

namespace mirvanesync {

std::string FailureNotices::Notice::summary() const {
  return count == 1 ? std::string("An item cannot be synced") : fmt::format("{} items cannot be synced", count);
}

std::string FailureNotices::Notice::body() const {
  const std::string why = "\"Why is this not synced?\" in an item's menu says why.";
  if (count == 1) return fmt::format("{}\n{}", first, why);
  // The first item is told by its reason, so a count of 3 reads "2 more".
  return fmt::format("{}\n{} more: {}.\n{}", first, count - 1, kind, why);
}

void FailureNotices::failed(const std::string& kind, const std::string& reason) {
  auto it = kinds_.find(kind);
  if (it == kinds_.end()) {
    if (kinds_.size() >= kMaxKinds) {
      // The one told longest ago (one never told is kept: it is due now).
      auto oldest = std::min_element(kinds_.begin(), kinds_.end(), [](const auto& a, const auto& b) {
        return a.second.told.value_or(Clock::time_point::max()) < b.second.told.value_or(Clock::time_point::max());
      });
      // Its pending count and last notice time go too, so the same kind failing again is due at
      // once.
      kinds_.erase(oldest);
    }
    it = kinds_.emplace(kind, Kind{}).first;
  }
  if (it->second.pending++ == 0) it->second.first = reason;
}

std::vector<FailureNotices::Notice> FailureNotices::due(Clock::time_point now) {
  std::vector<Notice> notices;
  for (auto& [kind, state] : kinds_) {
    // At exactly told + kInterval the notice passes, which matches the time nextDue() gives.
    if (state.pending == 0 || (state.told && now - *state.told < kInterval)) continue;
    notices.push_back(Notice{kind, state.pending, state.first});
    state.pending = 0;
    state.first.clear();
    state.told = now;
  }
  return notices;
}

std::optional<FailureNotices::Clock::time_point> FailureNotices::nextDue() const {
  std::optional<Clock::time_point> next;
  for (const auto& [kind, state] : kinds_) {
    if (state.pending == 0) continue;
    // A kind never told is due already, hence the earliest possible time.
    const auto at = state.told ? *state.told + kInterval : Clock::time_point::min();
    if (!next || at < *next) next = at;
  }
  return next;
}

}  // namespace mirvanesync
