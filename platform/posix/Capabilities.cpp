/*
 * Translates a capability name to its bit number through a fixed table, then tests that bit in the
 * effective set the kernel reports for the calling thread.
 */
#include "platform/posix/Capabilities.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <map>

namespace platform {

namespace {

const std::map<std::string, int>& capabilityNumbers() {
  static const std::map<std::string, int> numbers = {
      {"CAP_CHOWN", CAP_CHOWN},
      {"CAP_DAC_OVERRIDE", CAP_DAC_OVERRIDE},
      {"CAP_DAC_READ_SEARCH", CAP_DAC_READ_SEARCH},
      {"CAP_FOWNER", CAP_FOWNER},
      {"CAP_FSETID", CAP_FSETID},
      {"CAP_KILL", CAP_KILL},
      {"CAP_SETGID", CAP_SETGID},
      {"CAP_SETUID", CAP_SETUID},
      {"CAP_SYS_ADMIN", CAP_SYS_ADMIN},
      {"CAP_SYS_PTRACE", CAP_SYS_PTRACE},
  };
  return numbers;
}

}  // namespace

std::optional<bool> hasEffectiveCapability(const std::string& name) {
  auto found = capabilityNumbers().find(name);
  // A real capability absent from the table, such as CAP_NET_ADMIN, also ends here as nullopt, not
  // false.
  if (found == capabilityNumbers().end()) return std::nullopt;
  // Pid 0 means the calling thread; version 3 makes the kernel fill two data elements.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return std::nullopt;
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined. CAP_SYS_ADMIN (21)
  // lies in data[0]; numbers from 32 up lie in data[1].
  const uint64_t effective = uint64_t{data[0].effective} | (uint64_t{data[1].effective} << 32);
  return (effective & (uint64_t{1} << found->second)) != 0;
}

}  // namespace platform
