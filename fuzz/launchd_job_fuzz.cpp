// libFuzzer target: any bytes as a launchd job file, translated into systemd units as
// launchctl load does. A job is refused with a reason, or becomes units whose text a
// unit file carries unchanged: one setting a line, no control characters, every "%"
// doubled (systemd would expand it otherwise) but in launchctl's own throttle line, and
// unit names that systemd takes.
#include <cstdint>
#include <string>
#include <string_view>

#include "SystemdUnits.h"
#include "platform/Foundation/NSPropertyList.h"

namespace {

void checkUnitText(const std::string& text) {
  if (text.rfind(launchctl::kUnitHeader, 0) != 0) __builtin_trap();
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) __builtin_trap();
    if (c == '%') {
      if (i + 1 == text.size() || text[i + 1] != '%') __builtin_trap();
      ++i;
    }
    // A line that ends in a backslash or a space is read differently (continued, trimmed).
    if (c == '\n' && i > 0 && (text[i - 1] == '\\' || text[i - 1] == ' ')) __builtin_trap();
  }
}

void checkUnitName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name.front() == '.') __builtin_trap();
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
          c == '.' || c == '-' || c == '\\'))
      __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  platform::Value job;
  try {
    job = platform::NSPropertyListSerialization::propertyListWithData(
        std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const platform::NSException&) {
    return 0;
  }
  launchctl::SystemdUnits units;
  try {
    units = launchctl::unitsForJob(job);
  } catch (const launchctl::JobRefused& refused) {
    if (std::string_view(refused.what()).empty()) __builtin_trap();  // a refusal says why
    return 0;
  }
  if (units.label != launchctl::labelOfJob(job)) __builtin_trap();
  checkUnitName(units.serviceName);
  checkUnitName(units.pathName);
  if (units.serviceName != launchctl::unitNameForLabel(units.label) + ".service") __builtin_trap();
  // The throttle's line is launchctl's own, the same in every service, and the one
  // place a specifier is meant: what the job gave is the rest.
  const std::string throttle = launchctl::throttleWaitLine();
  const std::size_t at = units.service.find(throttle);
  if (at == std::string::npos || units.service.find(throttle, at + 1) != std::string::npos) __builtin_trap();
  checkUnitText(units.service.substr(0, at) + units.service.substr(at + throttle.size()));
  checkUnitText(units.path);
  return 0;
}
