#include "platform/linux/sandbox/AppSandbox.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "platform/Foundation/NSPathUtilities.h"
#include "platform/posix/FileDescriptor.h"

// The system's header may predate rights that the running kernel knows.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

namespace platform::sandbox {

namespace {

constexpr std::uint64_t kReadRights =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
// Rights that make sense on a file rather than a folder; a rule for a file may hold no others.
constexpr std::uint64_t kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                      LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_TRUNCATE |
                                      LANDLOCK_ACCESS_FS_IOCTL_DEV;

// Every file-system right that kernel ABI `abi` handles: each one handled is denied
// unless a rule grants it.
std::uint64_t handledRights(int abi) {
  std::uint64_t rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // ABI 1: execute .. make symlink
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  if (abi >= 5) rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
  return rights;
}

// The attribute as ABI 6 knows it; an older kernel is handed only the fields it knows.
struct RulesetAttribute {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;  // ABI 4
  std::uint64_t scoped;              // ABI 6
};

std::size_t attributeSize(int abi) {
  if (abi >= 6) return sizeof(RulesetAttribute);
  if (abi >= 4) return offsetof(RulesetAttribute, scoped);
  return offsetof(RulesetAttribute, handled_access_net);
}

// The TCP rights the policy denies: handled, and granted by no rule.
std::uint64_t deniedNetwork(const Policy& policy) {
  return (policy.tcpBind ? 0 : LANDLOCK_ACCESS_NET_BIND_TCP) |
         (policy.tcpConnect ? 0 : LANDLOCK_ACCESS_NET_CONNECT_TCP);
}

// What each ABI added that this sandbox would use, oldest first.
struct LaterRule {
  int abi;
  const char* what;
  bool (*wanted)(const Policy&);
};
constexpr LaterRule kLaterRules[] = {
    {3, "truncating files it may not write", [](const Policy&) { return true; }},
    {4, "TCP bind", [](const Policy& p) { return !p.tcpBind; }},
    {4, "TCP connect", [](const Policy& p) { return !p.tcpConnect; }},
    {5, "ioctl on devices", [](const Policy&) { return true; }},
    {6, "abstract Unix sockets outside the sandbox", [](const Policy&) { return true; }},
    {6, "signals to processes outside the sandbox", [](const Policy&) { return true; }},
};

struct PathBeneathAttribute {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
} __attribute__((packed));

long createRuleset(const RulesetAttribute* attribute, std::size_t size, std::uint32_t flags) {
  return syscall(SYS_landlock_create_ruleset, attribute, size, flags);
}

// Makes `path` below `base` (which must exist), one 0700 folder at a time, never
// through a symbolic link, and checks that each is the user's own.
std::optional<std::string> makeBelow(const std::string& base, const std::vector<std::string>& parts,
                                     std::string& error) {
  FileDescriptor folder(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    error = fmt::format("cannot open {}: {}", base, strerror(errno));
    return std::nullopt;
  }
  std::string path = base;
  for (const auto& part : parts) {
    path += "/" + part;
    if (mkdirat(folder.get(), part.c_str(), 0700) != 0 && errno != EEXIST) {
      error = fmt::format("cannot make {}: {}", path, strerror(errno));
      return std::nullopt;
    }
    FileDescriptor next(openat(folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!next.valid() || fstat(next.get(), &st) != 0) {
      error = fmt::format("cannot open {}: {}", path, strerror(errno));
      return std::nullopt;
    }
    if (st.st_uid != geteuid()) {
      error = fmt::format("{} belongs to another user", path);
      return std::nullopt;
    }
    folder = std::move(next);
  }
  return path;
}

bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::optional<std::string> prepare(const std::vector<std::string>& parts, std::string& error) {
  // The data folder itself is the user's ordinary one, made as any program makes it.
  std::string base = dataFolder();
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  return makeBelow(base, parts, error);
}

}  // namespace

std::string dataFolder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return data;
  std::string home = NSHomeDirectory();
  return (home == "/" ? "" : home) + "/.local/share";
}

std::optional<std::string> prepareContainer(const std::string& bundleIdentifier, std::string& error) {
  if (!plainName(bundleIdentifier)) {
    error = fmt::format("{} cannot name a container", bundleIdentifier);
    return std::nullopt;
  }
  return prepare({"Mirvane", "Containers", bundleIdentifier, "Data"}, error);
}

std::optional<std::string> prepareGroupContainer(const std::string& groupIdentifier, std::string& error) {
  if (!plainName(groupIdentifier)) {
    error = fmt::format("{} cannot name a group container", groupIdentifier);
    return std::nullopt;
  }
  return prepare({"Mirvane", "Group Containers", groupIdentifier}, error);
}

std::vector<std::string> systemReadableFolders() {
  return {"/usr", "/lib", "/lib64", "/lib32", "/bin", "/sbin", "/etc", "/proc/self", "/dev/null", "/dev/urandom"};
}

std::string unappliedRules(const Policy& policy, int abi) {
  std::string text;
  for (const auto& rule : kLaterRules) {
    if (abi >= rule.abi || !rule.wanted(policy)) continue;
    text += fmt::format("{}{} (ABI {})", text.empty() ? "" : ", ", rule.what, rule.abi);
  }
  return text;
}

Outcome confine(const Policy& policy, Confinement& result) {
  result = Confinement{};
  long version = createRuleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (version < 1) return Outcome::Unsupported;
  int abi = static_cast<int>(version);
  if (policy.abiLimit > 0 && policy.abiLimit < abi) abi = policy.abiLimit;
  result.abi = abi;
  result.unapplied = unappliedRules(policy, abi);
  std::string& error = result.error;
  std::uint64_t handled = handledRights(abi);
  // Network rules handled and never granted by a rule: TCP is shut. Nothing of the
  // remote messaging travels over TCP.
  RulesetAttribute attribute{handled, abi >= 4 ? deniedNetwork(policy) : 0,
                             abi >= 6 ? LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL : 0};
  FileDescriptor ruleset(static_cast<int>(createRuleset(&attribute, attributeSize(abi), 0)));
  if (!ruleset.valid()) {
    error = fmt::format("cannot make a Landlock ruleset: {}", strerror(errno));
    return Outcome::Failed;
  }
  auto allow = [&](const std::string& path, std::uint64_t rights) -> bool {
    FileDescriptor target(open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!target.valid()) return true;  // nothing there to grant
    struct stat st {};
    if (fstat(target.get(), &st) != 0) return true;
    if (!S_ISDIR(st.st_mode)) rights &= kFileRights;
    PathBeneathAttribute rule{rights & handled, target.get()};
    if (syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
      error = fmt::format("cannot grant {}: {}", path, strerror(errno));
      return false;
    }
    return true;
  };
  for (const auto& path : policy.writable)
    if (!allow(path, handled)) return Outcome::Failed;
  for (const auto& path : policy.readable)
    if (!allow(path, kReadRights)) return Outcome::Failed;
  // The null device takes writes from anyone.
  if (!allow("/dev/null", LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE)) return Outcome::Failed;
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    error = fmt::format("cannot give up new privileges: {}", strerror(errno));
    return Outcome::Failed;
  }
  if (syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
    error = fmt::format("cannot put the Landlock ruleset in force: {}", strerror(errno));
    return Outcome::Failed;
  }
  return Outcome::Confined;
}

}  // namespace platform::sandbox
