#include "SystemdUnits.h"

#include <fmt/format.h>

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/Foundation/NSString.h"

namespace launchctl {

namespace {

using platform::Value;

constexpr size_t kUnitNameMax = 255;  // systemd's limit, suffix included
constexpr size_t kPathMax = 4095;     // PATH_MAX less the terminating NUL
constexpr size_t kNameMax = 255;      // one path component
constexpr int kThrottleSeconds = 10;  // launchd's default ThrottleInterval

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

void checkText(const std::string& text, std::string_view key) {
  if (!platform::isValidUTF8(text)) throw JobRefused(fmt::format("{}: text is not valid UTF-8", key));
  if (text.find('\0') != std::string::npos) throw JobRefused(fmt::format("{}: text holds a NUL character", key));
}

const Value* member(const Value& job, std::string_view key) {
  auto found = job.find(key);
  return found == job.end() ? nullptr : &*found;
}

std::string stringMember(const Value& value, std::string_view key) {
  if (!value.is_string()) throw JobRefused(fmt::format("{}: must be a string", key));
  std::string text = value.get<std::string>();
  checkText(text, key);
  return text;
}

// systemd expands "%" specifiers in nearly every setting it reads.
std::string escapeSpecifiers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// A path that a unit setting which takes a path (PathExists=, StandardOutput=append:)
// reads back exactly: systemd does not unquote these, it trims the line, ignores
// paths that are not normalised, and treats a final backslash as a continuation.
std::string unitPath(const std::string& path, std::string_view key) {
  checkText(path, key);
  auto refuse = [&](std::string_view why) { return JobRefused(fmt::format("{}: path {:?} {}", key, path, why)); };
  if (path.empty() || path.front() != '/') throw refuse("is not absolute");
  if (path.size() > kPathMax) throw refuse("is too long");
  for (unsigned char c : path) {
    if (isControl(c)) throw refuse("holds a control character, which a unit file cannot carry");
  }
  if (path.back() == ' ') throw refuse("ends in a space, which systemd trims from a unit line");
  if (path.back() == '\\') throw refuse("ends in a backslash, which continues a unit line");
  if (path.size() > 1) {
    size_t start = 1;
    while (start <= path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      std::string_view component(path.data() + start, end - start);
      if (component.empty() || component == "." || component == "..") {
        throw refuse("is not normalised (\".\", \"..\", \"//\" or a trailing \"/\"), which systemd ignores");
      }
      if (component.size() > kNameMax) throw refuse("has a component that is too long");
      start = end + 1;
    }
  }
  return escapeSpecifiers(path);
}

// One word of ExecStart=, quoted. systemd unquotes and C-unescapes the word, then
// expands specifiers in it; "$" needs nothing, as the command carries the ":" prefix.
std::string execWord(const std::string& word) {
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '%':
        out += "%%";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (isControl(static_cast<unsigned char>(c))) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// systemd executes only absolute paths free of quotes, backslashes and control
// characters (anything else it would look up in its own search path, or refuse).
void checkProgram(const std::string& program, std::string_view key) {
  if (program.empty() || program.front() != '/') {
    throw JobRefused(
        fmt::format("{}: program {:?} is not an absolute path; systemd would look it up "
                    "elsewhere than launchd",
                    key, program));
  }
  if (program.size() > kPathMax) throw JobRefused(fmt::format("{}: program path is too long", key));
  for (unsigned char c : program) {
    if (c == '"' || c == '\'' || c == '\\' || isControl(c)) {
      throw JobRefused(
          fmt::format("{}: program {:?} holds quotes, backslashes or control characters, which "
                      "systemd refuses to execute",
                      key, program));
    }
  }
}

// The program's file name, for the units' descriptions: what `systemctl status` shows
// a person first. Its path was checked by execStart (no control characters); "%"
// is doubled, as systemd reads specifiers in a description.
std::string programName(const Value& job) {
  const Value* program = member(job, "Program");
  const Value* arguments = member(job, "ProgramArguments");
  std::string path = program != nullptr     ? program->get<std::string>()
                     : arguments != nullptr ? (*arguments)[0].get<std::string>()
                                            : std::string();
  std::string name = path.substr(path.rfind('/') + 1);
  std::string escaped;
  for (char c : name) escaped += c == '%' ? std::string("%%") : std::string(1, c);
  return escaped;
}

std::string execStart(const Value& job) {
  const Value* program = member(job, "Program");
  const Value* arguments = member(job, "ProgramArguments");
  if (program == nullptr && arguments == nullptr) {
    throw JobRefused("Program and ProgramArguments are both missing: the job runs nothing");
  }
  std::vector<std::string> argv;
  if (arguments != nullptr) {
    if (!arguments->is_array() || arguments->empty()) {
      throw JobRefused("ProgramArguments: must be a non-empty list of strings");
    }
    for (size_t i = 0; i < arguments->size(); ++i) {
      argv.push_back(stringMember((*arguments)[i], fmt::format("ProgramArguments/{}", i)));
    }
  }
  std::string executable;
  if (program != nullptr) {
    executable = stringMember(*program, "Program");
    checkProgram(executable, "Program");
    if (argv.empty()) argv.push_back(executable);
  } else {
    executable = argv.front();
    checkProgram(executable, "ProgramArguments/0");
  }
  std::string line = ":@" + execWord(executable);
  for (const auto& word : argv) line += " " + execWord(word);
  return line;
}

// Whether the user database (NSS, as systemd reads it) has `name`, as a name or, when
// it is all digits, as a user id. A lookup that fails for another reason than a
// missing entry is refused too: the job's user cannot be vouched for.
bool userExists(const std::string& name) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  auto lookup = [&](auto&& call) {
    for (;;) {
      passwd entry{};
      passwd* found = nullptr;
      int error = call(&entry, buffer.data(), buffer.size(), &found);
      if (error == ERANGE && buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
        continue;
      }
      if (found != nullptr) return true;
      if (error != 0 && error != ENOENT && error != ESRCH && error != EBADF && error != EPERM) {
        throw JobRefused(fmt::format("UserName: cannot look up {:?}: {}", name, std::strerror(error)));
      }
      return false;
    }
  };
  if (lookup([&](passwd* entry, char* data, size_t length, passwd** found) {
        return getpwnam_r(name.c_str(), entry, data, length, found);
      })) {
    return true;
  }
  if (name.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long long id = std::stoull(name);
  if (id >= static_cast<uid_t>(-1)) return false;
  return lookup([&](passwd* entry, char* data, size_t length, passwd** found) {
    return getpwuid_r(static_cast<uid_t>(id), entry, data, length, found);
  });
}

// systemd takes a user name or a numeric id; a name is held to the portable shape
// that useradd also enforces, so that nothing is read differently by the two.
std::string userName(const Value& job) {
  const Value* user = member(job, "UserName");
  if (user == nullptr) return {};
  std::string name = stringMember(*user, "UserName");
  bool valid = !name.empty() && name.size() <= 31 && name.front() != '-' && name.front() != '.';
  bool numeric = valid;
  for (char c : name) {
    bool digit = c >= '0' && c <= '9';
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    numeric = numeric && digit;
    valid = valid && (digit || letter || c == '_' || c == '-' || c == '.');
  }
  if (!valid || (numeric && name.size() > 10)) {
    throw JobRefused(fmt::format("UserName: {:?} is not a user name that systemd takes", name));
  }
  // systemd looks the user up at every start, and a service whose user is unknown
  // fails each time (status 217/USER): refused here, where it can be said. A numeric
  // name is also taken as a user id, as systemd takes it.
  if (!userExists(name)) {
    throw JobRefused(
        fmt::format("UserName: {:?} names no user on this machine; systemd could not start the job as it", name));
  }
  return name;
}

std::string outputSetting(const Value& job, std::string_view key) {
  const Value* path = member(job, key);
  if (path == nullptr) return "null";
  return "append:" + unitPath(stringMember(*path, key), key);
}

std::vector<std::string> launchMarkers(const Value& job) {
  const Value* keepAlive = member(job, "KeepAlive");
  if (keepAlive == nullptr) {
    throw JobRefused(
        "KeepAlive is missing: only jobs kept alive by PathState are translated, and nothing "
        "else would ever start this one");
  }
  if (keepAlive->is_boolean()) {
    throw JobRefused(
        "KeepAlive: a plain boolean is not translated; only KeepAlive = { PathState = { path = "
        "true } } is");
  }
  if (!keepAlive->is_object()) throw JobRefused("KeepAlive: must be a dictionary with PathState");
  for (const auto& [key, value] : keepAlive->items()) {
    if (key != "PathState") {
      throw JobRefused(fmt::format("KeepAlive/{}: is not translated; only PathState is", key));
    }
  }
  const Value* pathState = member(*keepAlive, "PathState");
  if (pathState == nullptr || !pathState->is_object() || pathState->empty()) {
    throw JobRefused("KeepAlive/PathState: must be a non-empty dictionary of paths");
  }
  std::vector<std::string> paths;
  for (const auto& [path, wanted] : pathState->items()) {
    if (!wanted.is_boolean()) throw JobRefused("KeepAlive/PathState: every value must be a boolean");
    if (!wanted.get<bool>()) {
      throw JobRefused(
          fmt::format("KeepAlive/PathState: {:?} = false (run while the path is absent) has no "
                      "systemd path condition",
                      path));
    }
    paths.push_back(unitPath(path, "KeepAlive/PathState"));
  }
  return paths;
}

void checkKeys(const Value& job) {
  static constexpr std::string_view kKnown[] = {"Label",           "Program",           "ProgramArguments", "UserName",
                                                "StandardOutPath", "StandardErrorPath", "KeepAlive",        "Version"};
  for (const auto& [key, value] : job.items()) {
    bool known = false;
    for (auto name : kKnown) known = known || key == name;
    if (!known) throw JobRefused(fmt::format("{}: this key is not translated into systemd units", key));
  }
  if (const Value* version = member(job, "Version")) stringMember(*version, "Version");
}

}  // namespace

// Before each start, the rest of the throttle since the last one is waited out, so
// that no two starts are closer than kThrottleSeconds, whoever asks for the start (a
// restart, the path unit after an exit with status 0, a person). Each start leaves
// its time in a stamp (kThrottleFolder, on the tmpfs /run, so a stamp never outlives
// a boot), on the clock of /proc/uptime. No stamp: the first start, no wait; one that
// cannot be read: the whole interval. systemd keeps no record that would do: the
// program's start time is cleared as a new start begins, and a service whose program
// ends at once may never be marked active. "+" runs it outside whatever sandbox a
// drop-in gives the service (whose /proc may hide the uptime, and /run be read-only)
// and as root, whoever the job's user; ":" keeps systemd from expanding "$"; "%n" is
// the unit's name, "%%" a "%".
std::string throttleWaitLine() {
  const std::string folder(kThrottleFolder);
  return "ExecStartPre=+:/bin/sh -c '"
         "stamp=\"" +
         folder +
         "/%n.started\"; "
         "us() { read up idle </proc/uptime; echo $(( ${up%%.*} * 1000000 + (1${up#*.} - 100) * 10000 )); }; "
         "now=$(us); last=0; if [ -e \"$stamp\" ]; then read last <\"$stamp\" || last=; fi; "
         "case $last in \"\"|*[!0-9]*) last=$now;; esac; left=$(( last + " +
         std::to_string(kThrottleSeconds * 1000000) +
         " - now )); "
         "if [ \"$last\" -gt 0 ] && [ \"$left\" -gt 0 ]; then "
         "sleep $(( left / 1000000 )).$(printf %%06d $(( left %% 1000000 ))); fi; "
         "mkdir -p " +
         folder + " && us >\"$stamp\" || true'\n";
}

std::string unitNameForLabel(const std::string& label) {
  checkText(label, "Label");
  if (label.empty()) throw JobRefused("Label: is empty");
  std::string name;
  for (size_t i = 0; i < label.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(label[i]);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
                 (c == '.' && i > 0);
    if (c == '/') {
      name += '-';
    } else if (plain) {
      name += static_cast<char>(c);
    } else {
      name += fmt::format("\\x{:02x}", c);
    }
  }
  if (name.size() + std::string_view(".service").size() > kUnitNameMax) {
    throw JobRefused("Label: is too long for a systemd unit name");
  }
  return name;
}

std::string labelOfJob(const Value& job) {
  if (!job.is_object()) throw JobRefused("the job is not a dictionary");
  const Value* label = member(job, "Label");
  if (label == nullptr) throw JobRefused("Label is missing");
  return stringMember(*label, "Label");
}

SystemdUnits unitsForJob(const Value& job) {
  SystemdUnits units;
  units.label = labelOfJob(job);
  checkKeys(job);
  std::string name = unitNameForLabel(units.label);
  units.serviceName = name + ".service";
  units.pathName = name + ".path";

  std::string exec = execStart(job);
  std::string user = userName(job);
  std::string output = outputSetting(job, "StandardOutPath");
  std::string error = outputSetting(job, "StandardErrorPath");
  std::vector<std::string> markers = launchMarkers(job);

  // The escaped name carries no "%", so it needs no escaping of its own. How the
  // settings below keep the job alive as launchd does is in SystemdUnits.h.
  const std::string program = programName(job);
  units.service = fmt::format("{}[Unit]\nDescription={} ({})\nStartLimitIntervalSec=0\n", kUnitHeader, program, name);
  for (const auto& marker : markers) units.service += fmt::format("ConditionPathExists=|{}\n", marker);
  units.service +=
      fmt::format("\n[Service]\nType=exec\nExecStart={}\nRestart=always\nRestartSec={}s\nRestartPreventExitStatus=0\n",
                  exec, kThrottleSeconds);
  units.service += throttleWaitLine();
  if (!user.empty()) units.service += fmt::format("User={}\n", user);
  units.service += fmt::format("StandardOutput={}\nStandardError={}\n", output, error);

  units.path = fmt::format("{}[Unit]\nDescription=Launch markers of {} ({})\n\n[Path]\n", kUnitHeader, program, name);
  for (const auto& marker : markers) units.path += fmt::format("PathExists={}\n", marker);
  units.path += fmt::format("Unit={}\n\n[Install]\nWantedBy=paths.target\n", units.serviceName);
  return units;
}

}  // namespace launchctl
