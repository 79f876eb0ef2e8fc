#include "NSAssert.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace platform {

namespace {

long threadNumber() { return syscall(SYS_gettid); }

}  // namespace

void NSAssertionFailed(const char* what, const char* function, const char* file, int line) {
  std::string text =
      fmt::format("{}:{}: {}: assertion failed: {} (thread {})\n", file, line, function, what, threadNumber());
  // One write, so that the line stays whole while other threads log.
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
  std::abort();
}

#ifdef MIRVANE_ASSERTIONS
void ThreadRole::assertCurrent(const char* function, const char* file, int line) const {
  const std::thread::id self = std::this_thread::get_id();
  std::thread::id bound;  // unbound: this thread takes the role
  if (bound_.compare_exchange_strong(bound, self, std::memory_order_relaxed) || bound == self) return;
  std::string what = std::string("runs on ") + name_ + ", which is another thread";
  NSAssertionFailed(what.c_str(), function, file, line);
}
#endif

}  // namespace platform
