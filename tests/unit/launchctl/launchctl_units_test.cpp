// launchctl's translation of launchd jobs into systemd units, on plain values. Every
// unit it gives is checked by systemd's own parser (systemd-analyze verify), which
// also refuses a unit whose command is not an executable file: the odd program
// paths below exist, so a quoting mistake that split or changed one would fail.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "InstallerJob.h"
#include "SystemdUnits.h"
#include "TestSupport.h"
#include "platform/Foundation/NSObject.h"

namespace fs = std::filesystem;
using launchctl::JobRefused;
using launchctl::SystemdUnits;
using launchctl::unitsForJob;
using platform::Value;
using testsupport::installerJob;
using testsupport::RunResult;
using testsupport::TempDir;

namespace {

// Takes the job by value and returns the changed copy, so calls can be nested and the job passed
// in stays as it was. An existing key is replaced and a new one added.
Value withKey(Value job, const std::string& key, Value value) {
  job[key] = std::move(value);
  return job;
}

Value withoutKey(Value job, const std::string& key) {
  job.erase(key);
  return job;
}

// A last line without a newline still counts, and an empty prefix selects every line, blank ones
// included, which linesIn relies on to walk the whole text.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // starts-with test.
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The lines of `text` in its section `section` ("[Service]") that start with `prefix`.
std::vector<std::string> linesIn(const std::string& text, const std::string& section, const std::string& prefix) {
  std::vector<std::string> lines;
  // Empty until the first header, so lines above any section belong to none of the named ones.
  std::string current;
  for (const auto& line : linesStartingWith(text, "")) {
    // A line that opens with "[" only switches the section and is not returned itself.
    if (line.rfind('[', 0) == 0) {
      current = line;
    } else if (current == section && line.rfind(prefix, 0) == 0) {
      lines.push_back(line);
    }
  }
  return lines;
}

// systemd-analyze verify on both units, written to a folder of their own.
RunResult verify(const SystemdUnits& units, const fs::path& folder) {
  // Starts from an empty folder, so that units left by the previous case cannot influence this
  // verification.
  fs::remove_all(folder);
  fs::create_directories(folder);
  testsupport::writeFile(folder / units.serviceName, units.service);
  testsupport::writeFile(folder / units.pathName, units.path);
  return testsupport::run("/usr/bin/systemd-analyze",
                          {"verify", (folder / units.serviceName).string(), (folder / units.pathName).string()});
}

// GoogleTest builds a new fixture for each test, so each has its own scratch folder. Programs and
// units live in separate subfolders of it, because verify() deletes the unit folder for every case
// while the programs must stay.
class LaunchctlUnitsTest : public ::testing::Test {
 protected:
  // An executable at `relative` below the scratch folder; systemd-analyze verify
  // wants the command to exist.
  std::string program(const std::string& relative) {
    fs::path path = scratch.path() / "programs" / relative;
    fs::create_directories(path.parent_path());
    // copy_file carries the permission bits over, which makes the copy executable. Overwriting
    // lets a test ask for the same program twice.
    fs::copy_file("/bin/true", path, fs::copy_options::overwrite_existing);
    return path.string();
  }
  fs::path unitFolder() const { return scratch.path() / "units"; }

  TempDir scratch;
};

TEST_F(LaunchctlUnitsTest, TranslatedJobsAreWhatSystemdReadsBack) {
  const std::string plain = program("mirvaned");
  const std::string odd = program("Mirvane 50% $HOME ; Zoë 日本/-@:+!mirvaned");
  const std::string oddQuoted = odd.substr(0, odd.find('%')) + "%%" + odd.substr(odd.find('%') + 1);

  struct Case {
    const char* name;
    Value job;
    std::string execStart;
    std::vector<std::string> user;
    std::vector<std::string> output;
    std::vector<std::string> pathExists;
    std::string unitName;
  };
  const std::vector<std::string> installerOutput = {"StandardOutput=append:/var/log/mirvane.out.log",
                                                    "StandardError=append:/var/log/mirvane.error.log"};
  const std::vector<std::string> installerMarkers = {"PathExists=/tmp/mirvane-daemon.launch",
                                                     "PathExists=/var/run/mirvane-daemon.launch"};
  const Case cases[] = {
      {"the installer's job",
       installerJob(plain),
       ":@\"" + plain + "\" \"" + plain + "\"",
       {"User=root"},
       installerOutput,
       installerMarkers,
       "com.quorvel.mirvane.daemon"},
      {"a program path with spaces, %, $, ;, prefix characters and non-ASCII",
       installerJob(odd),
       ":@\"" + oddQuoted + "\" \"" + oddQuoted + "\"",
       {"User=root"},
       installerOutput,
       installerMarkers,
       "com.quorvel.mirvane.daemon"},
      {"ProgramArguments alone: every byte of every argument survives",
       withKey(withoutKey(installerJob(plain), "Program"), "ProgramArguments",
               {plain, "-x", "", "a \"quoted\" 'word'", "back\\slash\\", "new\nline\r\ttab\x01", "100%n", "$HOME",
                "${PATH}", ";", "\\;", "Zoë"}),
       ":@\"" + plain + "\" \"" + plain +
           "\" \"-x\" \"\" \"a \\\"quoted\\\" 'word'\" \"back\\\\slash\\\\\" \"new\\nline\\r\\ttab\\x01\" "
           "\"100%%n\" \"$HOME\" \"${PATH}\" \";\" \"\\\\;\" \"Zoë\"",
       {"User=root"},
       installerOutput,
       installerMarkers,
       "com.quorvel.mirvane.daemon"},
      {"Program with ProgramArguments: argv[0] is the list's first",
       withKey(installerJob(plain), "ProgramArguments", {"mirvaned-as-named", "--flag"}),
       ":@\"" + plain + "\" \"mirvaned-as-named\" \"--flag\"",
       {"User=root"},
       installerOutput,
       installerMarkers,
       "com.quorvel.mirvane.daemon"},
      {"another user, one marker",
       withKey(withKey(installerJob(plain), "UserName", "daemon"), "KeepAlive",
               {{"PathState", {{"/run/user-marker", true}}}}),
       ":@\"" + plain + "\" \"" + plain + "\"",
       {"User=daemon"},
       installerOutput,
       {"PathExists=/run/user-marker"},
       "com.quorvel.mirvane.daemon"},
      {"no user and no log paths: root, and output dropped as launchd drops it",
       withoutKey(withoutKey(withoutKey(installerJob(plain), "UserName"), "StandardOutPath"), "StandardErrorPath"),
       ":@\"" + plain + "\" \"" + plain + "\"",
       {},
       {"StandardOutput=null", "StandardError=null"},
       installerMarkers,
       "com.quorvel.mirvane.daemon"},
      {"odd marker and log paths, a numeric user, an odd label",
       withKey(withKey(withKey(withKey(withKey(installerJob(plain), "KeepAlive",
                                               {{"PathState", {{"/tmp/50% off/Zoë marker\\x", true}}}}),
                                       "StandardOutPath", "/var/log/a b%c.log"),
                               "StandardErrorPath", "/var/log/日本.log"),
                       "UserName", "0"),
               "Label", ".odd/label-with \\ and ü"),
       ":@\"" + plain + "\" \"" + plain + "\"",
       {"User=0"},
       {"StandardOutput=append:/var/log/a b%%c.log", "StandardError=append:/var/log/日本.log"},
       {"PathExists=/tmp/50%% off/Zoë marker\\x"},
       "\\x2eodd-label\\x2dwith\\x20\\x5c\\x20and\\x20\\xc3\\xbc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SystemdUnits units;
    try {
      units = unitsForJob(c.job);
    } catch (const JobRefused& refusal) {
      ADD_FAILURE() << "refused: " << refusal.what();
      continue;
    }
    EXPECT_EQ(units.serviceName, c.unitName + ".service");
    EXPECT_EQ(units.pathName, c.unitName + ".path");
    EXPECT_EQ(linesStartingWith(units.service, "ExecStart="), std::vector<std::string>{"ExecStart=" + c.execStart});
    EXPECT_EQ(linesStartingWith(units.service, "User="), c.user);
    std::vector<std::string> output = linesStartingWith(units.service, "StandardOutput=");
    for (const auto& line : linesStartingWith(units.service, "StandardError=")) output.push_back(line);
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(linesStartingWith(units.path, "PathExists="), c.pathExists);
    // What a person sees first names the program, not the service manager it was made for.
    std::string program = c.execStart.substr(3, c.execStart.find('"', 3) - 3);
    program = program.substr(program.rfind('/') + 1);
    EXPECT_EQ(linesStartingWith(units.service, "Description="),
              std::vector<std::string>{"Description=" + program + " (" + c.unitName + ")"});
    // Kept alive as launchd keeps it: restarted 10 s after any end but a clean exit
    // while a marker exists, without a start limit; the path unit starts it from
    // inactive; no two starts closer than 10 s.
    std::vector<std::string> conditions;
    for (const auto& line : c.pathExists) conditions.push_back("ConditionPathExists=|" + line.substr(11));
    EXPECT_EQ(linesIn(units.service, "[Unit]", "Condition"), conditions);
    EXPECT_EQ(linesIn(units.service, "[Unit]", "StartLimit"), std::vector<std::string>{"StartLimitIntervalSec=0"});
    EXPECT_EQ(linesIn(units.service, "[Service]", "Restart"),
              (std::vector<std::string>{"Restart=always", "RestartSec=10s", "RestartPreventExitStatus=0"}));
    EXPECT_EQ(linesIn(units.service, "[Service]", "ExecStartPre=").size(), 1u);
    EXPECT_EQ(linesStartingWith(units.service, "Restart").size() +
                  linesStartingWith(units.service, "StartLimit").size() +
                  linesStartingWith(units.service, "ExecStartPre=").size(),
              5u)
        << "a keep-alive setting outside its section";
    EXPECT_EQ(linesStartingWith(units.path, "Unit="), std::vector<std::string>{"Unit=" + units.serviceName});
    EXPECT_EQ(units.service.rfind(launchctl::kUnitHeader, 0), 0u);
    EXPECT_EQ(units.path.rfind(launchctl::kUnitHeader, 0), 0u);

    RunResult verified = verify(units, unitFolder());
    EXPECT_EQ(verified.status, 0) << verified.err << units.service << units.path;
    EXPECT_EQ(verified.err, "") << units.service << units.path;
  }
}

// The wait before each start, run by the shell as systemd would run it (specifiers
// resolved, its stamp folder moved into the scratch folder), with the wait itself
// told by a stand-in sleep: the rest of 10 s since the start the stamp records,
// nothing when that is past or there is no stamp, and the whole 10 s when the stamp
// cannot be read; each start leaves its own time in the stamp.
TEST_F(LaunchctlUnitsTest, EachStartWaitsOutTheRestOfTenSecondsSinceTheLast) {
  SystemdUnits units = unitsForJob(installerJob(program("mirvaned")));
  std::vector<std::string> lines = linesStartingWith(units.service, "ExecStartPre=+:/bin/sh -c '");
  ASSERT_EQ(lines.size(), 1u) << units.service;
  std::string script = lines[0].substr(lines[0].find('\'') + 1);
  ASSERT_EQ(script.back(), '\'');
  script.pop_back();
  auto replaceAll = [&](const std::string& from, const std::string& to) {
    for (size_t at = script.find(from); at != std::string::npos; at = script.find(from, at + to.size()))
      script.replace(at, from.size(), to);
  };
  const fs::path stamps = scratch.path() / "run" / "launchctl";
  replaceAll("%n", units.serviceName);
  replaceAll("%%", "%");
  replaceAll(std::string(launchctl::kThrottleFolder), stamps.string());
  const fs::path stamp = stamps / (units.serviceName + ".started");

  fs::path bin = scratch.path() / "bin";
  fs::create_directories(bin);
  testsupport::writeFile(bin / "sleep", "#!/bin/sh\necho \"$1\"\n");
  fs::permissions(bin / "sleep", fs::perms::owner_all);
  // The kernel's uptime in microseconds, the stamps' clock.
  auto uptime = [] {
    std::string text = testsupport::readFile("/proc/uptime");
    return static_cast<long long>(std::stod(text.substr(0, text.find(' '))) * 1e6);
  };

  struct Case {
    const char* name;
    std::optional<std::string> stamp;  // what it holds before the start; "ago:N" N seconds before now
    double least, most;                // the wait told to sleep, in seconds; none when most < 0
  };
  const Case cases[] = {
      {"the first start", std::nullopt, -1, -1},
      {"the last start 3 s ago", "ago:3", 3.0, 7.0},  // 7 s, less what the shell took to start
      {"the last start 20 s ago", "ago:20", -1, -1},
      {"an empty stamp", "", 10.0, 10.0},
      {"a stamp that is no number", "n/a\n", 10.0, 10.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(stamps);
    if (c.stamp) {
      fs::create_directories(stamps);
      std::string text = *c.stamp;
      if (text.rfind("ago:", 0) == 0) text = std::to_string(uptime() - std::stoll(text.substr(4)) * 1000000) + "\n";
      testsupport::writeFile(stamp, text);
    }
    testsupport::ChildProcess::Options options;
    options.environment = {{"PATH", bin.string() + ":/usr/bin:/bin"}};
    const long long before = uptime();
    RunResult ran = testsupport::run("/bin/sh", {"-c", script}, options);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    if (c.most < 0) {
      EXPECT_EQ(ran.out, "");
    } else {
      ASSERT_FALSE(ran.out.empty());
      double waited = std::stod(ran.out);
      EXPECT_GE(waited, c.least) << ran.out;
      EXPECT_LE(waited, c.most) << ran.out;
    }
    ASSERT_TRUE(fs::exists(stamp));
    EXPECT_GE(std::stoll(testsupport::readFile(stamp)), before - 20000) << "the uptime's 10-ms steps aside";
  }
}

// The cases start from a job that translates and spoil it, mostly in one place, so the refusal can
// be traced to that change. Each must raise JobRefused with a reason that points to the key or
// value concerned.
TEST_F(LaunchctlUnitsTest, JobsThatCannotBeTranslatedFaithfullyAreRefusedWithTheirReason) {
  const std::string plain = program("mirvaned");
  const Value job = installerJob(plain);
  // Replaces the whole KeepAlive entry in a copy of the job, so the installer's own markers are
  // gone and only the given value is judged.
  auto keepAlive = [&](Value value) { return withKey(job, "KeepAlive", std::move(value)); };
  auto marker = [&](const std::string& path) { return keepAlive({{"PathState", {{path, true}}}}); };
  struct Case {
    const char* name;
    Value job;
    // A fragment that the message must contain, not its full text.
    std::string reason;
  };
  // Several values hold a newline followed by a directive, such as "/opt/a\nExecStartPre=/bin/sh":
  // written out unescaped, it would add a line of its own to the unit. The NUL case passes its
  // length of 8, because a plain literal would end at the NUL after 6 bytes. A 250-byte label with
  // ".service" comes to 258, above the 255 that systemd allows a unit name, and a 256-byte
  // component exceeds the usual file name limit of 255. List positions in reasons count from 0.
  const Case cases[] = {
      {"not a dictionary", Value::array({"Label"}), "the job is not a dictionary"},
      {"no Label", withoutKey(job, "Label"), "Label is missing"},
      {"Label not a string", withKey(job, "Label", 7), "Label: must be a string"},
      {"empty Label", withKey(job, "Label", ""), "Label: is empty"},
      {"Label too long for a unit name", withKey(job, "Label", std::string(250, 'a')), "Label: is too long"},
      {"no program", withoutKey(job, "Program"), "Program and ProgramArguments are both missing"},
      {"relative program", withKey(job, "Program", "mirvaned"), "Program: program \"mirvaned\" is not an absolute"},
      {"program with a quote", withKey(job, "Program", "/opt/a\"b"), "holds quotes, backslashes or control"},
      {"program with an apostrophe", withKey(job, "Program", "/opt/it's"), "holds quotes, backslashes or control"},
      {"program with a backslash", withKey(job, "Program", "/opt/a\\b"), "holds quotes, backslashes or control"},
      {"program with a newline", withKey(job, "Program", "/opt/a\nExecStartPre=/bin/sh"),
       "holds quotes, backslashes or control"},
      {"program not UTF-8", withKey(job, "Program", "/opt/\xff"), "Program: text is not valid UTF-8"},
      {"program with NUL", withKey(job, "Program", std::string("/opt/a\0b", 8)), "Program: text holds a NUL"},
      {"empty ProgramArguments", withKey(job, "ProgramArguments", Value::array()),
       "ProgramArguments: must be a non-empty list"},
      {"ProgramArguments with a number", withKey(job, "ProgramArguments", {plain, 3}),
       "ProgramArguments/1: must be a string"},
      {"ProgramArguments alone, relative", withKey(withoutKey(job, "Program"), "ProgramArguments", {"true", "x"}),
       "ProgramArguments/0: program"},
      {"KeepAlive missing", withoutKey(job, "KeepAlive"), "KeepAlive is missing"},
      {"KeepAlive true", keepAlive(true), "KeepAlive: a plain boolean is not translated"},
      {"KeepAlive false", keepAlive(false), "KeepAlive: a plain boolean is not translated"},
      {"KeepAlive string", keepAlive("yes"), "KeepAlive: must be a dictionary"},
      {"KeepAlive with another condition", keepAlive({{"PathState", {{"/tmp/m", true}}}, {"SuccessfulExit", false}}),
       "KeepAlive/SuccessfulExit: is not translated"},
      {"PathState empty", keepAlive({{"PathState", Value::object()}}), "KeepAlive/PathState: must be a non-empty"},
      {"PathState false", keepAlive({{"PathState", {{"/tmp/m", false}}}}), "\"/tmp/m\" = false"},
      {"PathState not boolean", keepAlive({{"PathState", {{"/tmp/m", 1}}}}), "every value must be a boolean"},
      {"marker relative", marker("tmp/m"), "is not absolute"},
      {"marker with a newline", marker("/tmp/m\nPathExists=/"), "holds a control character"},
      {"marker with a tab", marker("/tmp/m\tx"), "holds a control character"},
      {"marker with ..", marker("/tmp/../etc/m"), "is not normalised"},
      {"marker with .", marker("/tmp/./m"), "is not normalised"},
      {"marker with //", marker("/tmp//m"), "is not normalised"},
      {"marker with a trailing /", marker("/tmp/m/"), "is not normalised"},
      {"marker with a trailing space", marker("/tmp/m "), "ends in a space"},
      {"marker with a trailing backslash", marker("/tmp/m\\"), "ends in a backslash"},
      {"marker component too long", marker("/tmp/" + std::string(256, 'm')), "has a component that is too long"},
      {"log path relative", withKey(job, "StandardOutPath", "mirvane.log"), "StandardOutPath: path"},
      {"log path with a newline", withKey(job, "StandardErrorPath", "/var/log/x\nUser=nobody"),
       "StandardErrorPath: path"},
      {"user with a newline", withKey(job, "UserName", "root\nExecStartPre=/bin/sh"), "UserName: "},
      {"user with a space", withKey(job, "UserName", "some one"), "UserName: "},
      {"empty user", withKey(job, "UserName", ""), "UserName: "},
      {"user not a string", withKey(job, "UserName", 0), "UserName: must be a string"},
      {"a user name that names no user", withKey(job, "UserName", "no-such-user-mirvane"),
       "UserName: \"no-such-user-mirvane\" names no user on this machine"},
      {"a user id that names no user", withKey(job, "UserName", "4000000000"),
       "UserName: \"4000000000\" names no user on this machine"},
      {"a key launchctl does not translate", withKey(job, "RunAtLoad", true), "RunAtLoad: this key is not translated"},
      {"Version not a string", withKey(job, "Version", 1.9), "Version: must be a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      SystemdUnits units = unitsForJob(c.job);
      // Reached only when no refusal was thrown; the units are printed to show what was let
      // through.
      ADD_FAILURE() << "translated:\n" << units.service << units.path;
    } catch (const JobRefused& refusal) {
      EXPECT_NE(std::string(refusal.what()).find(c.reason), std::string::npos) << refusal.what();
    }
  }
}

// Takes the expected names from systemd's own tool instead of a table, so the two escapings must
// agree byte for byte. For example, "a/b-c" has to give "a-b\x2dc".
TEST(LaunchctlUnitNames, AreWhatSystemdEscapeMakesOfTheLabel) {
  const std::string labels[] = {
      "com.quorvel.mirvane.daemon", "a/b-c", ".hidden", "with space", "Zoë\\日本", "x:y_z.1", "100%", "tab\there"};
  for (const auto& label : labels) {
    SCOPED_TRACE(label);
    // "--" ends the options, so no label can be read as one.
    RunResult escaped = testsupport::run("/usr/bin/systemd-escape", {"--", label});
    ASSERT_EQ(escaped.status, 0) << escaped.err;
    // The tool ends its output with a newline, which is added to our side before comparing.
    EXPECT_EQ(launchctl::unitNameForLabel(label) + "\n", escaped.out);
  }
}

}  // namespace
