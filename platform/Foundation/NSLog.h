#pragma once
// The system log: one line per call on standard error, "<date time> <program>[<pid>] <message>".
#include <fmt/format.h>
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Writes one complete line with a single write(2), so that lines from several
// threads or processes sharing the descriptor never interleave.
void NSLogLine(std::string_view message);

// A second place for every line besides standard error (a program's own log file):
// called with each whole line, ending in its newline, from whichever thread logs,
// after the line is on standard error. nullptr: none. Set it before threads log.
using NSLogSink = void (*)(std::string_view line);
void NSLogSetSink(NSLogSink sink);

// What a log line may quote of a peer's text (a selector, a name, a path): at most
// kMaxQuotedBytes, cut at a character boundary and marked with the full length, so
// that a peer cannot make the log write megabytes per call. Shorter text is kept
// exactly as it is.
inline constexpr std::size_t kMaxQuotedBytes = 1024;
std::string quotedForLog(std::string_view text);

}  // namespace platform

// The platform's "%@" placeholders are written "{}" here.
template <typename... Args>
void NSLog(fmt::format_string<Args...> format, Args&&... args) {
  platform::NSLogLine(fmt::format(format, std::forward<Args>(args)...));
}
