// NSTask: a real child, started in its working directory with its arguments as
// given, waited for, and a clear reason when it cannot start.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "TestSupport.h"
#include "platform/Foundation/NSObject.h"
#include "platform/Foundation/NSTask.h"

namespace fs = std::filesystem;
using platform::NSException;
using platform::NSTask;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

class NSTaskTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(workDir()); }

  fs::path workDir() const { return folder.path() / "work dir"; }

  fs::path script(const std::string& name, const std::string& body, fs::perms mode = fs::perms(0755)) {
    fs::path path = folder.path() / name;
    writeFile(path, body);
    fs::permissions(path, mode);
    return path;
  }

  TempDir folder;
};

TEST_F(NSTaskTest, ChildGetsItsArgumentsAndWorkingDirectoryAndItsStatusIsReported) {
  fs::path record = folder.path() / "record";
  fs::path program = script("recorder",
                            "#!/bin/sh\n"
                            "{ pwd -P; echo \"$0\"; echo \"$#\"; for a in \"$@\"; do echo \"[$a]\"; done; } > \"" +
                                record.string() + "\"\nexit 7\n");
  NSTask task;
  task.setLaunchPath(program.string());
  task.setArguments({"load", "two words", "", "$HOME;`id`*"});
  task.setCurrentDirectoryPath(workDir().string());
  task.launch();
  EXPECT_GT(task.processIdentifier(), 0);
  task.waitUntilExit();
  EXPECT_EQ(task.terminationStatus(), 7);
  EXPECT_FALSE(task.terminatedBySignal());
  EXPECT_EQ(readFile(record), fs::canonical(workDir()).string() + "\n" + program.string() +
                                  "\n4\n[load]\n[two words]\n[]\n[$HOME;`id`*]\n");
  task.waitUntilExit();  // a second wait returns at once
  EXPECT_EQ(task.terminationStatus(), 7);
}

TEST_F(NSTaskTest, SignalThatEndsTheChildIsReported) {
  NSTask task;
  task.setLaunchPath(script("killer", "#!/bin/sh\nkill -TERM $$\nsleep 30\n").string());
  task.launch();
  task.waitUntilExit();
  EXPECT_TRUE(task.terminatedBySignal());
  EXPECT_EQ(task.terminationStatus(), SIGTERM);
}

// The child must not inherit the parent's blocked or ignored signals: a child that
// cannot be stopped with SIGTERM, or that writes on into a closed pipe, would be this
// process's doing.
TEST_F(NSTaskTest, ChildStartsWithDefaultSignalHandling) {
  sigset_t blocked, previousMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);
  auto previousPipe = signal(SIGPIPE, SIG_IGN);

  // cp, not a shell: a shell clears its signal mask itself and would hide the fault.
  fs::path record = folder.path() / "status";
  NSTask task;
  task.setLaunchPath("/bin/cp");
  task.setArguments({"/proc/self/status", record.string()});
  task.launch();
  task.waitUntilExit();

  signal(SIGPIPE, previousPipe);
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ASSERT_EQ(task.terminationStatus(), 0);

  auto mask = [status = readFile(record)](const std::string& name) {
    size_t at = status.find("\n" + name + ":\t");
    return at == std::string::npos ? ~0ULL : std::stoull(status.substr(at + name.size() + 3, 16), nullptr, 16);
  };
  EXPECT_EQ(mask("SigBlk"), 0u);
  // glibc's posix_spawn leaves its own two internal signals (32 and 33) ignored in
  // the child on purpose; a program that uses them installs its handlers again.
  const unsigned long long glibcInternal = (1ULL << 31) | (1ULL << 32);
  EXPECT_EQ(mask("SigIgn") & ~glibcInternal, 0u);
}

TEST_F(NSTaskTest, ChildThatCannotStartRaisesWithTheCulprit) {
  fs::path good = script("good", "#!/bin/sh\nexit 0\n");
  struct Case {
    const char* name;
    std::string launchPath;
    std::string directory;
    std::string reason;
  };
  const Case cases[] = {
      {"program missing", (folder.path() / "missing").string(), "",
       "launch path " + (folder.path() / "missing").string() + " not accessible: No such file or directory"},
      {"program not executable", script("plain", "#!/bin/sh\n", fs::perms(0644)).string(), "",
       "launch path " + (folder.path() / "plain").string() + " not accessible: Permission denied"},
      {"interpreter missing", script("orphan", "#!/nonexistent/sh\n").string(), "",
       "cannot launch " + (folder.path() / "orphan").string() + ": No such file or directory"},
      {"program is a folder", workDir().string(), "", "cannot launch " + workDir().string() + ": Permission denied"},
      {"directory missing", good.string(), (folder.path() / "gone").string(),
       "working directory " + (folder.path() / "gone").string() + " not accessible: No such file or directory"},
      {"directory is a file", good.string(), good.string(),
       "working directory " + good.string() + " not accessible: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NSTask task;
    task.setLaunchPath(c.launchPath);
    task.setCurrentDirectoryPath(c.directory);
    try {
      task.launch();
      task.waitUntilExit();
      ADD_FAILURE() << "started, status " << task.terminationStatus();
    } catch (const NSException& exception) {
      EXPECT_EQ(exception.reason(), c.reason);
    }
    EXPECT_THROW(task.waitUntilExit(), NSException) << "a task that never started has nothing to wait for";
  }
}

}  // namespace
