#pragma once
// When items start failing, the desktop is told, with a count: at most one notice per
// kind of failure (the same kind for every file that fails the same way: a full
// mirror, a refused permission, a name that is not text) per kInterval, so that a
// thousand files failing at once make one notice, not a thousand, and a failure that
// keeps coming back does not keep popping up. Items that fail while their kind's
// notice is held back are counted, and said in one notice once the interval is over.
//
// Pure logic on a clock the caller gives; one thread at a time.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mirvanesync {

class FailureNotices {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kInterval{10};
  // At most this many kinds are kept (the kinds come from a fixed set of reasons, so
  // this is never reached in practice); past it, the oldest told goes.
  static constexpr std::size_t kMaxKinds = 256;

  struct Notice {
    std::string kind;
    std::size_t count = 0;  // items that began failing since the kind's last notice
    std::string first;      // the reason of the first of them
    std::string summary() const;
    std::string body() const;
  };

  // An item began failing, for `reason`, of `kind`.
  void failed(const std::string& kind, const std::string& reason);
  // The notices due at `now`; each kind's at most once per kInterval.
  std::vector<Notice> due(Clock::time_point now);
  // When the next notice held back is due; nullopt while none is.
  std::optional<Clock::time_point> nextDue() const;

 private:
  struct Kind {
    std::size_t pending = 0;
    std::string first;
    std::optional<Clock::time_point> told;  // the last notice
  };
  std::map<std::string, Kind> kinds_;
};

}  // namespace mirvanesync
