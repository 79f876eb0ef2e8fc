#pragma once
// The system log: one line per call on standard error, "<date time> <program>[<pid>] <message>".
#include <fmt/format.h>
#include <string_view>

namespace platform {

// Writes one complete line with a single write(2), so that lines from several
// threads or processes sharing the descriptor never interleave.
void NSLogLine(std::string_view message);

}  // namespace platform

// The platform's "%@" placeholders are written "{}" here.
template <typename... Args>
void NSLog(fmt::format_string<Args...> format, Args&&... args) {
  platform::NSLogLine(fmt::format(format, std::forward<Args>(args)...));
}
