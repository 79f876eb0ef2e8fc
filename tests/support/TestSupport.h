#pragma once
// Shared test fixtures: temporary folders, bounded waits, and real child processes
// with their standard streams captured.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under /tmp, removed with everything in it at the end of the scope.
// The folder is mode 0755 so that other users (tests run some steps as "nobody")
// can reach what the test places inside.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Polls `condition` every few milliseconds until it holds or `timeout` passes.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// How often the calling thread has gone to sleep of its own accord (blocked in a
// wait), as the kernel counts it: what a test reads to tell that a wait did not wake
// periodically.
unsigned long voluntarySwitchesOfThisThread();
// The same count for each thread of process `pid`, by thread id.
std::map<pid_t, unsigned long> voluntarySwitchesOfThreads(pid_t pid);

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& contents);

// This process's standard error goes to `file` for as long as the object lives, for
// a test that reads what the code under test logs (NSLog) in its own process.
class StandardErrorCapture {
 public:
  explicit StandardErrorCapture(std::filesystem::path file);
  ~StandardErrorCapture();
  StandardErrorCapture(const StandardErrorCapture&) = delete;
  StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;
  std::string text() const;
  // How many lines written so far hold `part`.
  std::size_t lines(const std::string& part) const;

 private:
  std::filesystem::path file_;
  int saved_;
};

// A child process: program, arguments and extra environment; standard output and
// error go to files that the test reads while the child runs.
class ChildProcess {
 public:
  struct Options {
    std::map<std::string, std::string> environment;  // added to (or replacing in) the test's own
    std::optional<uid_t> runAsUser;                  // setgid/setuid before exec
    std::optional<gid_t> runAsGroup;
    std::string standardInput;  // written to a pipe, then closed (unless keepStdinOpen)
    bool keepStdinOpen = false;
  };
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments, Options options);
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments)
      : ChildProcess(program, arguments, Options{}) {}
  ~ChildProcess();  // kills the child (SIGKILL) if it still runs, and reaps it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string standardOutput() const;
  std::string standardError() const;
  void writeInput(const std::string& text);  // only with keepStdinOpen
  void closeInput();
  void signal(int number);
  // Waits for the exit; nullopt on time-out. The result is the exit status, or
  // 128 + signal number for a child ended by a signal.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool running();

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::optional<int> status_;
  std::filesystem::path outPath_, errPath_;
};

// Runs the program to its end and returns (exit status, stdout, stderr).
struct RunResult {
  int status;
  std::string out;
  std::string err;
};
RunResult run(const std::string& program, const std::vector<std::string>& arguments, ChildProcess::Options options = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(60));

// What a tree holds, entry by entry, keyed by relative path ("." for the root; links
// never followed): permission bits, with `owners` the owner and group, then the
// type with the link's target or the file's content. Two trees with the same
// description are copies of each other as far as the file manager promises. A tree
// that changes while it is read gets an entry "!" saying so.
std::map<std::string, std::string> describeTree(const std::filesystem::path& root, bool owners = false);

// Count of non-overlapping occurrences of `needle` in `haystack`.
size_t countOf(const std::string& haystack, const std::string& needle);

// The programs and the extension of the application bundle at `bundle` (the build's
// by default), found where the bundle's own programs find them (NSBundle): a
// program of the bundle's, and its file-manager extension. Empty when absent.
std::filesystem::path bundleProgram(const std::string& name, const std::filesystem::path& bundle = MIRVANE_APP_BUNDLE);
std::filesystem::path bundleExtension(const std::filesystem::path& bundle = MIRVANE_APP_BUNDLE);

// A user and a group, each new, in the machine's own databases, made for one test and
// removed with it (groupadd, useradd, userdel, groupdel; root only). The user has a
// primary group of its own and is not a member of `group` until the test adds it.
// The tools take the databases' locks; another run holding them is waited for.
class ThrowAwayUser {
 public:
  ThrowAwayUser();
  ~ThrowAwayUser();
  ThrowAwayUser(const ThrowAwayUser&) = delete;
  ThrowAwayUser& operator=(const ThrowAwayUser&) = delete;
  bool made() const { return made_; }

  std::string name;
  std::string group;
  uid_t uid = 0;
  gid_t gid = 0;  // the user's own primary group

 private:
  bool made_ = false;
};

// Runs a tool that takes the user databases' locks, again while another holds them
// (for up to a minute); its result.
RunResult runLockingTool(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace testsupport
