/*
 * Gives the tests temporary folders, bounded waits, captured standard error, child processes, tree
 * descriptions and throw-away accounts. Objects acquire in the constructor and release in the
 * destructor, so a scope's end cleans up. ChildProcess::wait polls running() through waitFor, and
 * running() is where a child is reaped and its status stored. On top of that, run takes a child
 * from start to result, and runLockingTool repeats run for the account tools that ThrowAwayUser
 * calls. Failed setup mostly raises std::runtime_error, but a failed groupadd or useradd just
 * leaves made() false.
 */
#include "TestSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include "platform/Foundation/NSBundle.h"

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp writes the name it chose over the X's, so it needs a writable string, which then holds
  // the real path.
  std::string pattern = (fs::temp_directory_path() / "mirvane-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  // mkdtemp creates the folder with mode 0700, which would shut other users out.
  chmod(path_.c_str(), 0755);
}

// The error code overload keeps a failed removal from throwing out of the destructor.
TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

namespace {

// The comparison is anchored at the start of the line, so "nonvoluntary_ctxt_switches:" does not
// match. From "voluntary_ctxt_switches:\t12" the part after the colon is parsed, stoul skips the
// tab, and the result is 12. A file that cannot be read, as when the thread has ended, gives 0.
unsigned long voluntarySwitchesIn(const fs::path& status) {
  std::ifstream file(status);
  std::string line;
  while (std::getline(file, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoul(line.substr(line.find(':') + 1));
  return 0;
}

}  // namespace

// The kernel resolves thread-self to whichever thread opens it, so this must be called on the
// thread being measured.
unsigned long voluntarySwitchesOfThisThread() { return voluntarySwitchesIn("/proc/thread-self/status"); }

// Each entry of the task folder is named by a thread id. A process that is gone yields an empty
// map, and a thread that ends between the listing and the reading may show as 0.
std::map<pid_t, unsigned long> voluntarySwitchesOfThreads(pid_t pid) {
  std::map<pid_t, unsigned long> threads;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "task", ec), end; !ec && it != end;
       it.increment(ec))
    threads[static_cast<pid_t>(std::stol(it->path().filename().string()))] = voluntarySwitchesIn(it->path() / "status");
  return threads;
}

// The condition is tested before the clock, so it runs at least once even with a zero time-out.
// Its own running time is not cut short: a condition that blocks holds up the return.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The duplicate in saved_ keeps the original stream reachable while descriptor 2 points at the
// file. With O_APPEND each write lands at the end of the file, whoever else writes to it.
StandardErrorCapture::StandardErrorCapture(fs::path file) : file_(std::move(file)), saved_(dup(STDERR_FILENO)) {
  int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0 || saved_ < 0) throw std::runtime_error("cannot capture standard error in " + file_.string());
  dup2(fd, STDERR_FILENO);
  close(fd);
}

// Puts back what descriptor 2 was at construction, so nested captures must end in reverse order,
// as nested scopes do.
StandardErrorCapture::~StandardErrorCapture() {
  dup2(saved_, STDERR_FILENO);
  close(saved_);
}

std::string StandardErrorCapture::text() const { return fs::exists(file_) ? readFile(file_) : std::string(); }

std::size_t StandardErrorCapture::lines(const std::string& part) const {
  std::istringstream text(this->text());
  std::size_t count = 0;
  // The comparison adds 0 or 1, so a line that holds the part twice still counts once.
  for (std::string line; std::getline(text, line);) count += line.find(part) != std::string::npos;
  return count;
}

// A missing or unreadable file gives an empty string and no exception, so a caller cannot tell it
// from an empty file.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void writeFile(const fs::path& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

namespace {
std::atomic<int> childCounter{0};
}

// The argument and environment arrays are built before the fork: in a test with several threads,
// the child could find the allocator's lock held by a thread that does not exist in it.
ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments, Options options) {
  // A child may end before it has read its input (a refused client exits at once):
  // writing to it must then fail with EPIPE, not end the test with SIGPIPE.
  static const bool ignoringBrokenPipes = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)ignoringBrokenPipes;
  // The process id separates tests running side by side, and the counter separates the children of
  // one test.
  std::string base =
      (fs::temp_directory_path() / ("mirvane-child-" + std::to_string(getpid()) + "-" + std::to_string(childCounter++)))
          .string();
  outPath_ = base + ".out";
  errPath_ = base + ".err";
  // The originals close on exec, while the copies made with dup2 in the child stay open as its
  // streams.
  int outFd = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int errFd = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int inPipe[2];
  if (outFd < 0 || errFd < 0 || pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("cannot prepare child streams");

  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    // Only the first "=" splits, so "A=b=c" gives A the value "b=c". The map holds one value per
    // name, which lets the options below replace an inherited one.
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (auto& [k, v] : options.environment) env[k] = v;
  std::vector<std::string> envStrings;
  for (auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // As with argv, these point into envStrings, which must not change before the exec.
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(inPipe[0], STDIN_FILENO);
    dup2(outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    // In a group of its own, the child is not reached by signals sent to the test's group, such as
    // an interrupt from the terminal.
    setpgid(0, 0);
    // The group changes have to come before setuid, since a process that has given up root may no
    // longer make them. Status 126 marks a failed change of identity, 127 a failed exec.
    if (options.runAsGroup && setgid(*options.runAsGroup) != 0) _exit(126);
    if (options.runAsUser) {
      setgroups(0, nullptr);
      if (setuid(*options.runAsUser) != 0) _exit(126);
    }
    execve(program.c_str(), argv.data(), envp.data());
    dprintf(STDERR_FILENO, "exec %s: %s\n", program.c_str(), strerror(errno));
    // _exit and not exit, which would flush the child's copy of the test's stdio buffers and run
    // the test's exit handlers.
    _exit(127);
  }
  close(outFd);
  close(errFd);
  // With the parent's read end closed, writing after the child is gone fails instead of filling a
  // pipe that nobody reads.
  close(inPipe[0]);
  stdinFd_ = inPipe[1];
  // Runs inside the constructor, so input larger than the pipe holds blocks here until the child
  // reads it.
  if (!options.standardInput.empty()) writeInput(options.standardInput);
  if (!options.keepStdinOpen) closeInput();
}

ChildProcess::~ChildProcess() {
  // A stored status means that the child was already reaped and its number may belong to another
  // process, so it is not signalled.
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  closeInput();
  std::error_code ignored;
  fs::remove(outPath_, ignored);
  fs::remove(errPath_, ignored);
}

std::string ChildProcess::standardOutput() const { return readFile(outPath_); }
std::string ChildProcess::standardError() const { return readFile(errPath_); }

// A write may take only a part, so the loop goes on from done. An interrupted write is repeated;
// another error, such as EPIPE, drops the rest quietly.
void ChildProcess::writeInput(const std::string& text) {
  size_t done = 0;
  while (stdinFd_ >= 0 && done < text.size()) {
    ssize_t n = ::write(stdinFd_, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(n);
  }
}

void ChildProcess::closeInput() {
  if (stdinFd_ >= 0) close(stdinFd_);
  // The -1 makes a second call do nothing, where closing again could hit a descriptor that has
  // since been given the same number.
  stdinFd_ = -1;
}

void ChildProcess::signal(int number) {
  if (!status_ && pid_ > 0) kill(pid_, number);
}

bool ChildProcess::running() {
  if (status_) return false;
  int raw = 0;
  pid_t r = waitpid(pid_, &raw, WNOHANG);
  if (r == pid_) {
    // A child killed by SIGKILL (9) gives 128 + 9 = 137. Once set, the status is kept and waitpid
    // is not called again for this child.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return false;
  }
  return true;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  // The polling itself fills status_ through running(), so after a time-out it is still empty and
  // the child runs on.
  waitFor([&] { return !running(); }, timeout);
  return status_;
}

RunResult run(const std::string& program, const std::vector<std::string>& arguments, ChildProcess::Options options,
              std::chrono::milliseconds timeout) {
  ChildProcess child(program, arguments, std::move(options));
  auto status = child.wait(timeout);
  // A time-out is reported as -1 with the output so far; the child is killed only afterwards, when
  // its destructor runs.
  return RunResult{status.value_or(-1), child.standardOutput(), child.standardError()};
}

std::map<std::string, std::string> describeTree(const fs::path& root, bool owners) {
  std::map<std::string, std::string> result;
  auto one = [&](const fs::path& p, const std::string& key) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return;
    // The mask keeps the setuid, setgid and sticky bits too. A plain folder reads "755 dir", or
    // "755 1000:1000 dir" with owners.
    std::string d = fmt::format("{:o}", st.st_mode & 07777);
    if (owners) d += fmt::format(" {}:{}", st.st_uid, st.st_gid);
    if (S_ISLNK(st.st_mode)) {
      std::error_code error;
      d += " link->" + fs::read_symlink(p, error).string();
      if (error) d += " (gone while read)";
    } else if (S_ISDIR(st.st_mode)) {
      d += " dir";
    } else if (S_ISREG(st.st_mode)) {
      d += " file:" + readFile(p);
    } else {
      d += " other";
    }
    result[key] = d;
  };
  one(root, ".");
  struct stat st;
  // Because lstat does not follow links, a root that is a link to a folder is described as a link
  // and not walked.
  if (lstat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // A tree that another process is still changing may lose an entry while it is
    // walked: the description then says so, and matches no complete tree.
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error))
      one(it->path(), it->path().lexically_relative(root).string());
    if (error) result["!"] = "changed while read: " + error.message();
  }
  return result;
}

size_t countOf(const std::string& haystack, const std::string& needle) {
  // find matches an empty string at every position and the step would be 0, so the loop would not
  // end.
  if (needle.empty()) return 0;
  size_t count = 0;
  // Steps past the whole match: "aa" is found twice in "aaaa", not three times.
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size()))
    ++count;
  return count;
}

std::filesystem::path bundleProgram(const std::string& name, const std::filesystem::path& bundle) {
  return platform::NSBundle(bundle.string()).pathForAuxiliaryExecutable(name).value_or(std::string());
}

std::filesystem::path bundleExtension(const std::filesystem::path& bundle) {
  return std::filesystem::path(platform::NSBundle(bundle.string()).builtInPlugInsPath()) /
         "Mirvane Finder Integration.appex";
}

RunResult runLockingTool(const std::string& program, const std::vector<std::string>& arguments) {
  RunResult result;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  do {
    result = run(program, arguments);
    // useradd and its kin say "cannot lock" (or "try again later") while another holds the lock.
    const bool locked =
        result.err.find("lock") != std::string::npos || result.err.find("try again") != std::string::npos;
    // Only a failure that speaks of the lock is tried again; any other returns at once. When the
    // minute is over, the last failure is returned.
    if (result.status == 0 || !locked) return result;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < until);
  return result;
}

ThrowAwayUser::ThrowAwayUser() {
  static std::atomic<int> made{0};
  // For process 4321 the first user is "mvtu4321x0" and the second "mvtu4321x1", so tests running
  // at the same time do not collide.
  const std::string tag = std::to_string(getpid()) + "x" + std::to_string(made++);
  name = "mvtu" + tag;
  group = "mvtg" + tag;
  if (runLockingTool("/usr/sbin/groupadd", {group}).status != 0) return;
  if (runLockingTool("/usr/sbin/useradd", {"--no-create-home", "--shell", "/usr/sbin/nologin", "--user-group", name})
          .status != 0) {
    runLockingTool("/usr/sbin/groupdel", {group});
    return;
  }
  struct passwd* entry = getpwnam(name.c_str());
  if (entry == nullptr) return;
  uid = entry->pw_uid;
  gid = entry->pw_gid;
  // Set last, once uid and gid hold the new user's numbers. Until then uid is 0, which is root's,
  // so a test must check made() before it uses them.
  made_ = true;
}

ThrowAwayUser::~ThrowAwayUser() {
  // The user's own group goes with it (userdel, as useradd --user-group made it).
  runLockingTool("/usr/sbin/userdel", {name});
  runLockingTool("/usr/sbin/groupdel", {group});
}

}  // namespace testsupport
