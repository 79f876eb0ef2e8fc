// The real mirvane-utils under a private MIRVANE_ROOT, with a launchctl stand-in
// that records each run: working directory, arguments, and a copy of the job file
// as it was at that moment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "InstallerJob.h"
#include "TestSupport.h"
#include "platform/Foundation/NSObject.h"
#include "platform/Foundation/NSPropertyList.h"

namespace fs = std::filesystem;
using platform::Value;
using testsupport::countOf;
using testsupport::installerJob;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// The recording script below spells this name out again, since its raw string cannot use the
// constant. The two must change together, or each run is logged as "absent".
const char* const kJobFileName = "com.quorvel.mirvane.daemon.plist";

// One line per run: "<physical cwd>|<argument count>|<arguments>|present or absent".
// With a "launchctl-fails" file beside the log it exits with status 3.
const char* const kRecordingLaunchctl = R"sh(#!/bin/sh
dir="$(dirname "$0")/.."
n=$(( $(cat "$dir/launchctl.log" 2>/dev/null | wc -l) + 1 ))
if [ -e com.quorvel.mirvane.daemon.plist ]; then
  cp com.quorvel.mirvane.daemon.plist "$dir/snapshot-$n.plist"; state=present
else
  state=absent
fi
printf '%s|%s|%s|%s\n' "$(pwd -P)" "$#" "$*" "$state" >> "$dir/launchctl.log"
[ -e "$dir/launchctl-fails" ] && exit 3
exit 0
)sh";

// One parsed line of the launchctl log. All four fields stay text, so a malformed line shows up in
// a failed comparison instead of a failed conversion.
struct LaunchctlRun {
  std::string cwd;
  // Kept apart from the arguments because "$*" joins them with spaces: a single argument "load
  // x.plist" would otherwise look the same as the two arguments "load" and "x.plist".
  std::string argumentCount;
  std::string arguments;
  std::string jobFile;  // "present" or "absent" while launchctl ran
};

// Python's plistlib (expat underneath) as an independent reader; its JSON dump
// escapes every non-ASCII character, so any bytes survive the trip back.
Value readWithPython(const fs::path& file) {
  // The path travels as sys.argv[1] and is not pasted into the Python source, so no character in
  // it needs quoting.
  RunResult result = testsupport::run(
      "/usr/bin/python3",
      {"-c", "import json, plistlib, sys\nprint(json.dumps(plistlib.load(open(sys.argv[1], 'rb'))))", file.string()});
  // EXPECT and not ASSERT, because ASSERT can only be used in a function returning void. A failed
  // reader therefore yields a default Value and the caller's comparison runs on.
  EXPECT_EQ(result.status, 0) << result.err;
  return result.status == 0 ? Value::parse(result.out) : Value();
}

// libplist's XML parser, by way of plistutil's conversion to the binary form, which
// has no escaping of its own to hide a misread.
Value readWithPlistutil(const fs::path& file, const fs::path& scratch) {
  // The name is fixed, so the scratch folder should not be the job folder, where a second file
  // would upset a test that counts entries.
  fs::path binary = scratch / "converted.bplist";
  RunResult result = testsupport::run("/usr/bin/plistutil", {"-i", file.string(), "-o", binary.string(), "-f", "bin"});
  EXPECT_EQ(result.status, 0) << result.err;
  return readWithPython(binary);
}

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override { freshRoot(); }

  // An empty job folder and a recording launchctl, nothing else.
  void freshRoot() {
    // This also clears the log, the snapshots and the "launchctl-fails" marker, so run numbers
    // start again at 1. The root folder itself stays, so its path holds for the whole test.
    for (const auto& entry : fs::directory_iterator(root.path())) fs::remove_all(entry.path());
    fs::create_directories(daemons());
    fs::create_directories(root.path() / "bin");
    writeFile(launchctl(), kRecordingLaunchctl);
    // Without an execute bit the utility reports launchctl as not accessible, which one test below
    // brings about on purpose.
    fs::permissions(launchctl(), fs::perms(0755));
  }

  fs::path daemons() const { return root.path() / "Library/LaunchDaemons"; }
  fs::path jobFile() const { return daemons() / kJobFileName; }
  fs::path launchctl() const { return root.path() / "bin/launchctl"; }

  RunResult utils(const std::vector<std::string>& arguments) {
    testsupport::ChildProcess::Options options;
    options.environment["MIRVANE_ROOT"] = root.path().string();
    return testsupport::run(MIRVANE_UTILS_PATH, arguments, options);
  }
  RunResult install(const std::string& program) { return utils({"--daemon-install", program}); }

  // Turns the log into runs, oldest first. Where launchctl never ran there is no log, and tests
  // expecting no runs rely on readFile giving text without a newline then.
  std::vector<LaunchctlRun> launchctlRuns() const {
    std::vector<LaunchctlRun> runs;
    std::string log = readFile(root.path() / "launchctl.log");
    size_t start = 0;
    // Only text ended by a newline counts as a run. For "a\nb\n", end is 1 and then 3, giving "a"
    // and "b"; the next search starts at 4 and finds nothing.
    for (size_t end = log.find('\n'); end != std::string::npos; start = end + 1, end = log.find('\n', start)) {
      std::vector<std::string> fields;
      std::string line = log.substr(start, end - start);
      // Splits at each bar and keeps empty fields. The last field has no bar after it, so it is
      // taken to the end of the line before the loop stops.
      for (size_t from = 0;;) {
        size_t bar = line.find('|', from);
        fields.push_back(line.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
        if (bar == std::string::npos) break;
        from = bar + 1;
      }
      EXPECT_EQ(fields.size(), 4u) << line;
      // Keeps the four index accesses below in range even when the check above has failed, since
      // EXPECT does not stop the function.
      fields.resize(4);
      runs.push_back({fields[0], fields[1], fields[2], fields[3]});
    }
    return runs;
  }

  // The job file as launchctl saw it on its n-th run (from 1).
  Value snapshotProgram(int run) const {
    // The script numbers a run as the log's line count plus one before adding its own line, so
    // runs[1] goes with snapshot-2. A run that found no job file leaves no snapshot and gives a
    // default Value here.
    fs::path snapshot = root.path() / ("snapshot-" + std::to_string(run) + ".plist");
    if (!fs::exists(snapshot)) return Value();
    return platform::NSPropertyListSerialization::propertyListWithData(readFile(snapshot)).value("Program", Value());
  }

  // Serves for "unload" as well as "load": both must run inside the job folder with the job file
  // present.
  void expectLoadRun(const LaunchctlRun& run, const std::string& subcommand) const {
    // The script logs "pwd -P", which resolves symbolic links, so the expected path has to be
    // resolved too.
    EXPECT_EQ(run.cwd, fs::canonical(daemons()).string());
    EXPECT_EQ(run.argumentCount, "2");
    // The job file is passed by bare name, which launchctl can find only because its working
    // directory is the job folder.
    EXPECT_EQ(run.arguments, subcommand + " " + kJobFileName);
    EXPECT_EQ(run.jobFile, "present");
  }

  TempDir root;
};

TEST_F(InstallerTest, WrongCommandLineIsLoggedAndChangesNothing) {
  struct Case {
    std::vector<std::string> arguments;
    // Counts the program name too: no arguments give 1, three arguments give 4.
    int count;
  };
  // The option must match exactly, with its case, its dashes and no trailing space, and come first
  // with exactly one argument after it.
  const Case cases[] = {
      {{}, 1},
      {{"--daemon-install"}, 2},
      {{"--daemon-install", "/usr/libexec/mirvaned", "extra"}, 4},
      {{"--DAEMON-INSTALL", "/usr/libexec/mirvaned"}, 3},
      {{"--daemon-install ", "/usr/libexec/mirvaned"}, 3},
      {{"-daemon-install", "/usr/libexec/mirvaned"}, 3},
      {{"/usr/libexec/mirvaned", "--daemon-install"}, 3},
      {{"--help", "/usr/libexec/mirvaned"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    RunResult result = utils(c.arguments);
    EXPECT_EQ(result.status, 0);
    // The newline in the pattern closes the number, so "Invalid run 1" cannot match inside a
    // longer one such as "Invalid run 12".
    EXPECT_EQ(countOf(result.err, "Invalid run " + std::to_string(c.count) + "\n"), 1u) << result.err;
    EXPECT_EQ(countOf(result.err, "Done stuff"), 0u);
    EXPECT_EQ(result.out, "");
  }
  // Checked once after the loop: all cases share one root, so a file or a run left by any of them
  // would still show here.
  EXPECT_FALSE(fs::exists(jobFile()));
  EXPECT_TRUE(launchctlRuns().empty());
}

TEST_F(InstallerTest, HelpLogsTheInvalidRunAndPrintsUsage) {
  RunResult result = utils({"--help"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(countOf(result.err, "Invalid run 2\n"), 1u) << result.err;
  // Usage goes to standard output and the log line to standard error. With a second argument after
  // "--help", as in the test above, standard output stays empty.
  EXPECT_NE(result.out.find("usage: mirvane-utils --daemon-install PROGRAM"), std::string::npos) << result.out;
  EXPECT_FALSE(fs::exists(jobFile()));
  EXPECT_TRUE(launchctlRuns().empty());
}

TEST_F(InstallerTest, FirstInstallWritesTheJobAndLoadsItWithoutUnloading) {
  RunResult result = install("/Applications/Mirvane.app/Contents/MacOS/mirvaned");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(countOf(result.err, "Done stuff\n"), 1u) << result.err;

  auto runs = launchctlRuns();
  ASSERT_EQ(runs.size(), 1u);
  expectLoadRun(runs[0], "load");

  std::string xml = readFile(jobFile());
  // rfind with position 0 can only match at the very start, which makes this a prefix test.
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                      "<plist version=\"1.0\">\n",
                      0),
            0u)
      << xml;
  EXPECT_EQ(readWithPython(jobFile()), installerJob("/Applications/Mirvane.app/Contents/MacOS/mirvaned"));

  struct stat status {};
  // lstat does not follow links, so a symbolic link in place of the job file would fail the
  // regular file check.
  ASSERT_EQ(lstat(jobFile().c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  // The mask keeps the setuid, setgid and sticky bits along with the permissions, so those must be
  // clear as well.
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  EXPECT_EQ(status.st_uid, 0u);
  // The atomic write leaves no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(daemons()), fs::directory_iterator()), 1);
}

TEST_F(InstallerTest, SecondInstallUnloadsTheOldJobBeforeReplacingIt) {
  ASSERT_EQ(install("/first/mirvaned").status, 0);
  RunResult result = install("/second/mirvaned");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(countOf(result.err, "Done stuff\n"), 1u) << result.err;

  auto runs = launchctlRuns();
  // Index 0 is the load from the first install; the second install adds the unload and then the
  // load.
  ASSERT_EQ(runs.size(), 3u);
  expectLoadRun(runs[1], "unload");
  EXPECT_EQ(snapshotProgram(2), "/first/mirvaned");  // unloaded while the old file was still there
  expectLoadRun(runs[2], "load");
  // Together with snapshot 2 this places the replacement between the two runs: the old path at the
  // unload, the new one at the load.
  EXPECT_EQ(snapshotProgram(3), "/second/mirvaned");
  EXPECT_EQ(readWithPython(jobFile()), installerJob("/second/mirvaned"));
}

TEST_F(InstallerTest, ProgramPathIsStoredAndReadBackUnchanged) {
  // Each path targets a way XML can alter text. "&amp;" must come back as five characters, not as
  // "&", and a literal carriage return would be read as a line feed by an XML parser, so it
  // survives only as a character reference.
  const std::string paths[] = {
      "/Apps/A & B <beta> \"quoted\" 'single' ]]> &amp; &#65;/mirvaned",
      "/Apps/line\rbreaks\r\nand\ttabs\n/mirvaned",
      "  /leading and trailing spaces  ",
      "/Apps/Zoë 日本 \U0001F600 \x7f/mirvaned",
      "relative/mirvaned",  // not made absolute, not checked for existence
      "",
  };
  // The root is not renewed between paths, so every path after the first replaces an installed
  // job.
  for (const auto& path : paths) {
    SCOPED_TRACE(::testing::PrintToString(path));
    RunResult result = install(path);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readWithPython(jobFile()), installerJob(path));
    EXPECT_EQ(readWithPlistutil(jobFile(), root.path()), installerJob(path));
    // The project's own reader comes last. Alone it could share a mistake with the writer and
    // still agree with it, which the two outside readers would expose.
    EXPECT_EQ(platform::NSPropertyListSerialization::propertyListWithData(readFile(jobFile())), installerJob(path));
  }
}

TEST_F(InstallerTest, JobFileIsMode0644WhateverTheUmaskOrTheOldMode) {
  // The old content is not a property list, and the install is still expected to succeed over it.
  writeFile(jobFile(), "old");
  // A file rewritten in place would keep this 0666, while a new one created under umask 077 would
  // end at 0600 if 0644 were merely requested at creation. Only a mode set explicitly passes.
  fs::permissions(jobFile(), fs::perms(0666));
  testsupport::ChildProcess::Options options;
  options.environment["MIRVANE_ROOT"] = root.path().string();
  // After -c and its script, sh takes the next argument as $0 and the rest as "$@". exec then
  // replaces the shell, so the status is the utility's own.
  RunResult result = testsupport::run(
      "/bin/sh",
      {"-c", "umask 077; exec \"$0\" \"$@\"", MIRVANE_UTILS_PATH, "--daemon-install", "/usr/libexec/mirvaned"},
      options);
  EXPECT_EQ(result.status, 0) << result.err;
  struct stat status {};
  ASSERT_EQ(stat(jobFile().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  EXPECT_EQ(readWithPython(jobFile()), installerJob("/usr/libexec/mirvaned"));
}

TEST_F(InstallerTest, LaunchctlExitStatusIsNotExamined) {
  writeFile(root.path() / "launchctl-fails", "");
  ASSERT_EQ(install("/first/mirvaned").status, 0);
  RunResult result = install("/second/mirvaned");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(countOf(result.err, "Done stuff\n"), 1u) << result.err;
  // The script logs a run before it exits with 3, so failed runs count. Three runs mean the failed
  // unload stopped neither the new file nor its load.
  EXPECT_EQ(launchctlRuns().size(), 3u);
  EXPECT_EQ(readWithPython(jobFile()), installerJob("/second/mirvaned"));
}

// Root ignores permission bits, so the job folder is made unusable by its shape.
TEST_F(InstallerTest, JobFolderThatCannotBeWrittenGivesStatus1) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    const char* reason;
  };
  const Case cases[] = {
      {"folder is a file",
       [](const fs::path& folder) {
         // fs::remove deletes a folder only when it is empty, which holds right after freshRoot().
         fs::remove(folder);
         writeFile(folder, "x");
       },
       "Not a directory"},
      {"folder missing", [](const fs::path& folder) { fs::remove(folder); }, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for each case, as the one before has left the job folder missing or turned into a
    // file.
    freshRoot();
    c.spoil(daemons());
    RunResult result = install("/usr/libexec/mirvaned");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(
        countOf(result.err, "Writing the job file failed: cannot write " + jobFile().string() + ": " + c.reason + "\n"),
        1u)
        << result.err;
    EXPECT_EQ(countOf(result.err, "Done stuff"), 0u);
    EXPECT_TRUE(launchctlRuns().empty()) << "load run without a job file";
  }
}

TEST_F(InstallerTest, LaunchctlThatCannotBeStartedGivesStatus1) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    std::string reason;
  };
  // The first two cases fail an accessibility check, which refuses even root when no execute bit
  // is set. The third passes it and fails only at the start of the program, hence a reason without
  // "not accessible".
  const Case cases[] = {
      {"missing", [](const fs::path& program) { fs::remove(program); }, " not accessible: No such file or directory"},
      {"not executable", [](const fs::path& program) { fs::permissions(program, fs::perms(0644)); },
       " not accessible: Permission denied"},
      {"interpreter missing", [](const fs::path& program) { writeFile(program, "#!/nonexistent/sh\nexit 0\n"); },
       ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshRoot();
    c.spoil(launchctl());

    // First install: the file is written, the load cannot start.
    RunResult first = install("/first/mirvaned");
    EXPECT_EQ(first.status, 1);
    EXPECT_EQ(countOf(first.err, "Running launchctl load failed: "), 1u) << first.err;
    EXPECT_NE(first.err.find(launchctl().string() + c.reason + "\n"), std::string::npos) << first.err;
    EXPECT_EQ(countOf(first.err, "Done stuff"), 0u);
    // The written file is not taken back when the load fails, and it serves as the earlier job for
    // the second install.
    EXPECT_EQ(readWithPython(jobFile()), installerJob("/first/mirvaned"));

    // With an earlier job the unload cannot start: the installed job is left alone.
    RunResult second = install("/second/mirvaned");
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(countOf(second.err, "Running launchctl unload failed: "), 1u) << second.err;
    // A failed unload ends the install before the new file is written, so there is no load either.
    EXPECT_EQ(countOf(second.err, "Running launchctl load"), 0u) << second.err;
    EXPECT_EQ(readWithPython(jobFile()), installerJob("/first/mirvaned"));
  }
}

TEST_F(InstallerTest, ProgramPathAPropertyListCannotCarryIsRefusedBeforeTheOldJobIsTouched) {
  ASSERT_EQ(install("/first/mirvaned").status, 0);
  std::string before = readFile(jobFile());
  struct Case {
    std::string path;
    std::string reason;
  };
  // The bytes FF and FE never occur in UTF-8, and C0 AF is an overlong form of "/" that a lax
  // decoder would accept. U+0001 and U+001B are valid UTF-8 but not allowed in XML 1.0, even as
  // character references.
  const Case cases[] = {
      {"/Apps/\xff\xfe/mirvaned", "value Program: text is not valid UTF-8"},
      {"/Apps/\xc0\xaf/mirvaned", "value Program: text is not valid UTF-8"},
      {"/Apps/\x01/mirvaned", "value Program: character U+0001 cannot be written in a property list"},
      {"/Apps/\x1b[0m/mirvaned", "value Program: character U+001B cannot be written in a property list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.path));
    RunResult result = install(c.path);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(countOf(result.err, "Writing the job file failed: " + c.reason + "\n"), 1u) << result.err;
    EXPECT_EQ(countOf(result.err, "Done stuff"), 0u);
  }
  // The single run is the load of the first install. Had the text been checked after the unload, a
  // refused path would leave the old job stopped.
  EXPECT_EQ(launchctlRuns().size(), 1u) << "the old job was unloaded";
  EXPECT_EQ(readFile(jobFile()), before);
}

// Another user watches the job folder and opens, for writing, every file that appears
// in it the moment it appears (inotify), keeping what it could open. Prints
// "watching", then "opened <name>" for each success, flushed at once.
TEST(InstallerHelper, DISABLED_OpenEveryNewFileForWriting) {
  // The DISABLED_ prefix keeps this helper out of ordinary runs, and the variable guards it when
  // disabled tests are run as well.
  const char* folder = getenv("MIRVANE_TEST_WATCH_FOLDER");
  if (folder == nullptr) GTEST_SKIP();
  int watch = inotify_init1(IN_CLOEXEC);
  // Besides creation, a rename into the folder, a change of mode and the close after writing each
  // give another chance to open the file.
  ASSERT_GE(inotify_add_watch(watch, folder, IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE), 0)
      << strerror(errno);
  int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Printed only once the watch exists, because the parent starts installing when it sees this
  // word. The flush matters since output to a pipe is buffered.
  std::printf("watching\n");
  std::fflush(stdout);
  // Access is checked when a file is opened, so a descriptor held from a brief opening would still
  // allow writing after a rename or a stricter mode.
  std::vector<int> held;
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    ssize_t n = read(watch, buffer, sizeof buffer);
    if (n <= 0) break;
    // One read can return several events of differing length, each a header followed by len bytes
    // of padded name.
    for (char* at = buffer; at < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      // Events about the watched folder itself carry no name, so there is nothing to open.
      if (event->len > 0) {
        // The event holds a bare name, hence openat on the folder. O_NONBLOCK keeps a FIFO from
        // stalling the watcher, and O_NOFOLLOW refuses a symbolic link.
        int fd = openat(dir, event->name, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
          held.push_back(fd);
          std::printf("opened %s\n", event->name);
          std::fflush(stdout);
        }
      }
      at += sizeof(inotify_event) + event->len;
    }
  }
}

// Under umask 000 the job file's temporary file is still private from its creation
// to its rename, and the job file has its final mode 0644 from the moment it has its
// name: another user who opens every new file in the folder for writing, the moment
// it appears, gets none, and so cannot rewrite the job's program after the install.
TEST_F(InstallerTest, UnderUmask000NoOtherUserCanOpenTheJobFileForWriting) {
  testsupport::ChildProcess::Options watcherOptions;
  watcherOptions.environment["MIRVANE_TEST_WATCH_FOLDER"] = daemons().string();
  // The watcher must not be root, who ignores permission bits and could open every file whatever
  // its mode.
  watcherOptions.runAsUser = 65534;
  watcherOptions.runAsGroup = 65534;
  // Starts this same test binary again, with the filter narrowed to the helper above.
  testsupport::ChildProcess watcher(
      fs::read_symlink("/proc/self/exe").string(),
      {"--gtest_also_run_disabled_tests", "--gtest_filter=InstallerHelper.DISABLED_OpenEveryNewFileForWriting"},
      watcherOptions);
  ASSERT_TRUE(testsupport::waitFor([&] { return watcher.standardOutput().find("watching") != std::string::npos; }))
      << watcher.standardOutput() << watcher.standardError();

  testsupport::ChildProcess::Options options;
  options.environment["MIRVANE_ROOT"] = root.path().string();
  // Catching a short opening is a matter of timing, so it is tried ten times. The first round
  // creates the job file and the others replace it; a new program each time shows that the file
  // really changed.
  for (int round = 0; round < 10; ++round) {
    std::string program = "/usr/libexec/mirvaned-" + std::to_string(round);
    // Umask 000 takes no bits away, so whatever mode the utility asks for at creation is the mode
    // the file gets.
    RunResult result = testsupport::run(
        "/bin/sh", {"-c", "umask 000; exec \"$0\" \"$@\"", MIRVANE_UTILS_PATH, "--daemon-install", program}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    struct stat status {};
    ASSERT_EQ(stat(jobFile().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(readWithPython(jobFile()), installerJob(program));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the watcher's last events
  // Success here is the absence of output, which a watcher lagging behind would also give; hence
  // the wait for readiness before the installs and the pause after them.
  EXPECT_EQ(countOf(watcher.standardOutput(), "opened "), 0u) << watcher.standardOutput();
}

}  // namespace
