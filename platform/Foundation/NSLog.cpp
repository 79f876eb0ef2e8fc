/*
 * Stamps each message with local time, program name and pid, writes it to standard error, then
 * hands the same line to the optional sink, which is held in an atomic pointer.
 */
#include "platform/Foundation/NSLog.h"

#include <sys/time.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <ctime>

namespace platform {

namespace {
std::atomic<NSLogSink> sink{nullptr};
}  // namespace

void NSLogSetSink(NSLogSink to) { sink.store(to); }

void NSLogLine(std::string_view message) {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line = fmt::format("{}.{:03d} {}[{}] {}\n", stamp, static_cast<int>(now.tv_usec / 1000),
                                 program_invocation_short_name, getpid(), message);
  std::string_view rest = line;
  // A short write resumes after the bytes already taken; a failed one ends the loop, yet the sink
  // below still gets the whole line.
  while (!rest.empty()) {
    ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      break;  // nowhere left to report a failing log
    }
    rest.remove_prefix(static_cast<size_t>(written));
  }
  // Loaded once, so a concurrent reset to nullptr cannot fall between test and call.
  if (NSLogSink to = sink.load()) to(line);
}

std::string quotedForLog(std::string_view text) {
  if (text.size() <= kMaxQuotedBytes) return std::string(text);
  // text[cut] is in range, since the text is longer than the limit. A three-byte character
  // starting at byte 1023 moves cut from 1024 to 1023.
  std::size_t cut = kMaxQuotedBytes;
  // Back to the start of a UTF-8 sequence, so the line stays valid text.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  return fmt::format("{}…[{} bytes]", text.substr(0, cut), text.size());
}

}  // namespace platform
