// The workspace opening application bundles: what counts as one, and how detached
// its program runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "TestSupport.h"
#include "platform/AppKit/NSWorkspace.h"

namespace fs = std::filesystem;
using platform::NSWorkspace;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::waitFor;
using testsupport::writeFile;

namespace {

// Builds small application bundles in a temporary folder and asks the workspace to launch them. A
// bundle's program is a shell script that writes the circumstances of its start to a report file,
// which the test waits for and reads back as fields. A refused launch must return false and leave
// no report. The braces in this template take the name of the program.
constexpr const char* kInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>CFBundleExecutable</key><string>{}</string></dict></plist>
)";

// An application whose program reports how it was started into `report`.
void makeApplication(const fs::path& app, const fs::path& report, const std::string& executable = "Probe",
                     mode_t mode = 0755) {
  fs::create_directories(app / "Contents/MacOS");
  writeFile(app / "Contents/Info.plist", fmt::format(kInfo, executable));
  fs::path program = app / "Contents/MacOS" / executable;
  // The descriptors are read before the block whose output goes to the file, since that
  // redirection would change fd 1. The report is written under a temporary name and then moved, so
  // a test that sees it exist reads it whole. Doubled braces are fmt's way to write single ones.
  writeFile(program, fmt::format("#!/bin/sh\n"
                                 "fds=$(for fd in 0 1 2; do echo \"fd$fd=$(readlink /proc/$$/fd/$fd)\"; done)\n"
                                 "{{ echo \"args=$#\"; echo \"cwd=$(pwd)\"; echo \"$fds\";\n"
                                 "  echo \"sid=$(cut -d' ' -f6 /proc/$$/stat)\"; echo \"ppid=$PPID\";\n"
                                 "  echo \"mask=$(grep SigBlk /proc/$$/status | cut -f2)\"; echo end; }} >'{}.tmp'\n"
                                 "mv '{}.tmp' '{}'\n",
                                 report.string(), report.string(), report.string()));
  // Setting the mode separately makes it exact whatever the umask; 0644 gives a program that may
  // not be executed.
  chmod(program.c_str(), mode);
}

// Splits at the first '=', so a value may hold more of them. A line without one, such as the
// closing "end", is passed over.
std::map<std::string, std::string> fields(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto equals = line.find('=');
    if (equals != std::string::npos) out[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return out;
}

}  // namespace

TEST(Workspace, LaunchedApplicationRunsDetachedInASessionOfItsOwn) {
  TempDir dir;
  const fs::path app = dir / "Probe.app", report = dir / "report";
  makeApplication(app, report);
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);  // not handed on to the program
  EXPECT_TRUE(NSWorkspace::sharedWorkspace().launchApplication(app.string()));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // The launch does not wait for the program to finish, so the report may come later than the
  // return.
  ASSERT_TRUE(waitFor([&] { return fs::exists(report); }));
  auto f = fields(readFile(report));
  EXPECT_EQ(f["args"], "0");
  EXPECT_EQ(f["cwd"], "/");
  for (const char* fd : {"fd0", "fd1", "fd2"}) EXPECT_EQ(f[fd], "/dev/null") << fd;
  EXPECT_NE(f["sid"], std::to_string(getsid(0)));
  // The program is no direct child of the test, which therefore has no exit status to collect.
  EXPECT_NE(f["ppid"], std::to_string(getpid()));
  // The mask is a 64-bit number in hexadecimal. Had SIGUSR1 (signal 10) been handed on, it would
  // read 0000000000000200.
  EXPECT_EQ(f["mask"], "0000000000000000");
}

TEST(Workspace, WhatIsNoApplicationIsNotLaunched) {
  TempDir dir;
  const fs::path report = dir / "report";
  // A bundle is made only when its row is run, so each launch is tried right after its own setup.
  struct Case {
    const char* what;
    std::function<fs::path()> make;
  };
  const Case cases[] = {
      {"nothing there", [&] { return dir / "Missing.app"; }},
      {"a file",
       [&] {
         writeFile(dir / "File.app", "");
         return dir / "File.app";
       }},
      {"a folder without information list",
       [&] {
         fs::create_directories(dir / "Bare.app/Contents/MacOS");
         return dir / "Bare.app";
       }},
      {"an information list that is no property list",
       [&] {
         fs::create_directories(dir / "Bad.app/Contents");
         writeFile(dir / "Bad.app/Contents/Info.plist", "not a list");
         return dir / "Bad.app";
       }},
      {"no program named",
       [&] {
         // A complete application is made first and only its list replaced, so the empty name is
         // the sole reason to refuse it.
         makeApplication(dir / "Empty.app", report);
         writeFile(dir / "Empty.app/Contents/Info.plist", fmt::format(kInfo, ""));
         return dir / "Empty.app";
       }},
      {"a program outside MacOS",
       [&] {
         makeApplication(dir / "Escape.app", report, "Probe");
         // Taken from Contents/MacOS, three steps up and down again lead to the bundle's own
         // runnable program. The refusal thus rests on the form of the name, not on a missing
         // file.
         writeFile(dir / "Escape.app/Contents/Info.plist",
                   fmt::format(kInfo, "../../../Escape.app/Contents/MacOS/Probe"));
         return dir / "Escape.app";
       }},
      {"a program that is not executable",
       [&] {
         makeApplication(dir / "Plain.app", report, "Probe", 0644);
         return dir / "Plain.app";
       }},
      {"the root folder", [&] { return fs::path("/"); }},
      {"an empty path", [&] { return fs::path(); }},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(NSWorkspace::sharedWorkspace().launchApplication(c.make().string())) << c.what;
  EXPECT_FALSE(fs::exists(report));
}

TEST(Workspace, AProgramThatCannotBeExecutedIsAFailedLaunch) {
  TempDir dir;
  const fs::path app = dir / "Broken.app";
  makeApplication(app, dir / "report");
  // Executable bits, but no interpreter to run it.
  writeFile(app / "Contents/MacOS/Probe", "#!/nonexistent/interpreter\n");
  // The failure shows only when the program is executed, so the launcher must wait for that
  // outcome before it answers.
  EXPECT_FALSE(NSWorkspace::sharedWorkspace().launchApplication(app.string()));
}
