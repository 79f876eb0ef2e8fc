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
#include "platform/linux/sandbox/SandboxNamespaces.h"
#include "platform/posix/FileDescriptor.h"
#include "platform/posix/NoFollowWalk.h"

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
#ifndef LANDLOCK_ACCESS_FS_RESOLVE_UNIX
#define LANDLOCK_ACCESS_FS_RESOLVE_UNIX (1ULL << 16)  // ABI 9: connect() and sendmsg() to a pathname socket
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_UDP
#define LANDLOCK_ACCESS_NET_BIND_UDP (1ULL << 2)          // ABI 10
#define LANDLOCK_ACCESS_NET_CONNECT_SEND_UDP (1ULL << 3)  // ABI 10: connect(), and sendmsg() with an address
#endif
#ifndef LANDLOCK_RULE_NET_PORT
#define LANDLOCK_RULE_NET_PORT 2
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
  if (abi >= 9) rights |= LANDLOCK_ACCESS_FS_RESOLVE_UNIX;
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

// The network rights the policy denies: handled, and granted by no rule.
std::uint64_t deniedNetwork(const Policy& policy, int abi) {
  std::uint64_t denied = 0;
  if (abi >= 4)
    denied |= (policy.networkServer ? 0 : LANDLOCK_ACCESS_NET_BIND_TCP) |
              (policy.networkClient ? 0 : LANDLOCK_ACCESS_NET_CONNECT_TCP);
  if (abi >= 10)
    denied |= (policy.networkServer ? 0 : LANDLOCK_ACCESS_NET_BIND_UDP) |
              (policy.networkClient ? 0 : LANDLOCK_ACCESS_NET_CONNECT_SEND_UDP);
  return denied;
}

// Which of the sandbox's namespaces shuts a rule in place of the kernel's Landlock.
enum class Stand { None, Files, Network };

// What each ABI added that this sandbox would use, oldest first.
struct LaterRule {
  int abi;
  const char* what;
  bool (*wanted)(const Policy&);
  Stand stand;
};
constexpr LaterRule kLaterRules[] = {
    {1, "reading and writing files outside its grants", [](const Policy&) { return true; }, Stand::None},
    {3, "truncating files it may not write", [](const Policy&) { return true; }, Stand::None},
    {4, "TCP bind", [](const Policy& p) { return !p.networkServer; }, Stand::Network},
    {4, "TCP connect", [](const Policy& p) { return !p.networkClient; }, Stand::Network},
    {5, "ioctl on devices", [](const Policy&) { return true; }, Stand::None},
    {6, "abstract Unix sockets outside the sandbox", [](const Policy&) { return true; }, Stand::Network},
    {6, "signals to processes outside the sandbox", [](const Policy&) { return true; }, Stand::None},
    {9, "pathname Unix sockets outside its service folders", [](const Policy&) { return true; }, Stand::Files},
    {10, "UDP bind", [](const Policy& p) { return !p.networkServer; }, Stand::Network},
    {10, "UDP connect and send", [](const Policy& p) { return !p.networkClient; }, Stand::Network},
};

bool standsIn(Stand stand, Isolation isolation) {
  return (stand == Stand::Files && isolation.files) || (stand == Stand::Network && isolation.network);
}

// The rules ABI `abi` lacks that the policy wants: those the namespaces of
// `isolation` shut (`shutByThem`), or those they leave open.
std::string laterRules(const Policy& policy, int abi, Isolation isolation, bool shutByThem) {
  std::string text;
  for (const auto& rule : kLaterRules) {
    if (abi >= rule.abi || !rule.wanted(policy) || standsIn(rule.stand, isolation) != shutByThem) continue;
    text += fmt::format("{}{} (ABI {})", text.empty() ? "" : ", ", rule.what, rule.abi);
  }
  return text;
}

// The namespaces that would shut what ABI `abi` lacks. The network namespace takes
// every network away, so it is made only where the entitlements open none.
Isolation isolationFor(const Policy& policy, int abi) {
  Isolation wanted;
  wanted.files = abi < 9;
  wanted.network = abi < 10 && !policy.networkClient && !policy.networkServer;
  return wanted;
}

// What a file tree of the sandbox's own holds: everything the policy grants.
std::vector<std::string> visibleFolders(const Policy& policy) {
  std::vector<std::string> visible = policy.writable;
  visible.insert(visible.end(), policy.readable.begin(), policy.readable.end());
  visible.insert(visible.end(), policy.services.begin(), policy.services.end());
  visible.push_back("/dev/null");
  return visible;
}

struct NetPortAttribute {
  std::uint64_t allowed_access;
  std::uint64_t port;
} __attribute__((packed));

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
  NoFollowWalk walk;
  walk.createMode = 0700;
  walk.owner = geteuid();
  std::string path = base;
  for (const auto& part : parts) {
    path += "/" + part;
    FileDescriptor next = walk.beneath(folder.get(), part);
    if (!next.valid()) {
      error = errno == EPERM ? fmt::format("{} belongs to another user", path)
                             : fmt::format("cannot make {}: {}", path, strerror(errno));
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

std::string unappliedRules(const Policy& policy, int abi, Isolation isolation) {
  return laterRules(policy, abi, isolation, false);
}

Outcome confine(const Policy& policy, Confinement& result) {
  result = Confinement{};
  long version = createRuleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  int abi = version < 1 ? 0 : static_cast<int>(version);
  if (abi > 0 && policy.abiLimit > 0 && policy.abiLimit < abi) abi = policy.abiLimit;
  result.abi = abi;
  std::string& error = result.error;
  // The namespaces come first: they need the whole file tree in view to pick from it,
  // and rights to mount that the ruleset would take away.
  Isolation isolation = isolationFor(policy, abi);
  if (isolation.files || isolation.network) {
    switch (enterNamespaces(visibleFolders(policy), isolation.files, isolation.network, result.isolationError)) {
      case NamespacesResult::Entered:
        result.isolated = laterRules(policy, abi, isolation, true);
        break;
      case NamespacesResult::NotMade:
        isolation = Isolation{};
        break;
      case NamespacesResult::Unusable:
        error = result.isolationError;
        return Outcome::Failed;
    }
  }
  result.unapplied = unappliedRules(policy, abi, isolation);
  if (abi == 0) return Outcome::Unsupported;
  std::uint64_t handled = handledRights(abi);
  // Network rules handled and never granted by a rule: TCP and UDP are shut. Nothing
  // of the remote messaging travels over either.
  RulesetAttribute attribute{handled, deniedNetwork(policy, abi),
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
    if ((rights & handled) == 0) return true;  // a right this ABI does not handle is not denied either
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
  // The host's and the sync application's sockets; every other pathname socket is
  // refused (EACCES), the session bus's and the display's among them.
  for (const auto& path : policy.services)
    if (!allow(path, LANDLOCK_ACCESS_FS_RESOLVE_UNIX)) return Outcome::Failed;
  // A client that sends datagrams without binding first is bound to a port of the
  // kernel's choice: that needs the right to bind port 0.
  if (abi >= 10 && policy.networkClient && !policy.networkServer) {
    NetPortAttribute rule{LANDLOCK_ACCESS_NET_BIND_UDP, 0};
    if (syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_NET_PORT, &rule, 0) != 0) {
      error = fmt::format("cannot grant binding UDP to a port of the kernel's choice: {}", strerror(errno));
      return Outcome::Failed;
    }
  }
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
