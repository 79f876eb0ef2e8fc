#include "platform/AppKit/NSWorkspace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <optional>
#include <vector>

#include "platform/Foundation/NSBundle.h"
#include "platform/posix/FileDescriptor.h"

extern char** environ;

namespace platform {

namespace {

// The program an application bundle names, when it is one.
std::optional<std::string> applicationProgram(const std::string& path) {
  struct stat st {};
  if (path.empty() || stat((path + "/Contents/Info.plist").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  auto bundle = NSBundle::bundleWithPath(path);
  if (!bundle) return std::nullopt;
  Value name = bundle->objectForInfoDictionaryKey(kCFBundleExecutableKey);
  if (!name.is_string()) return std::nullopt;
  const std::string& text = name.get_ref<const std::string&>();
  if (text.empty() || text == "." || text == ".." || text.find('/') != std::string::npos) return std::nullopt;
  std::string program = bundle->executablePath();
  if (stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(program.c_str(), X_OK) != 0)
    return std::nullopt;
  return program;
}

ssize_t writeAll(int fd, const void* data, size_t size) {
  ssize_t n;
  do n = write(fd, data, size);
  while (n < 0 && errno == EINTR);
  return n;
}

// In the grandchild, after fork: only calls that are safe there until exec.
[[noreturn]] void execDetached(const char* program, char* const argv[], int reportFd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &standard, nullptr);
  int null = open("/dev/null", O_RDWR);
  if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 || chdir("/") != 0) {
    int error = errno;
    writeAll(reportFd, &error, sizeof error);
    _exit(127);
  }
  if (null > 2) close(null);
  // Nothing of this process's own but the report pipe (closed by exec) goes along.
  close_range(3, UINT_MAX, CLOSE_RANGE_CLOEXEC);
  execve(program, argv, environ);
  int error = errno;
  writeAll(reportFd, &error, sizeof error);
  _exit(127);
}

}  // namespace

NSWorkspace& NSWorkspace::sharedWorkspace() {
  static NSWorkspace workspace;
  return workspace;
}

bool NSWorkspace::launchApplication(const std::string& path) {
  auto program = applicationProgram(path);
  if (!program) return false;
  // Everything the children need is made before fork: after it, in a process that
  // may have other threads, they may only make calls that are safe there.
  std::vector<char*> argv{program->data(), nullptr};
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return false;
  FileDescriptor reader(report[0]), writer(report[1]);

  // Two forks, so that the program belongs to no one here: the middle process
  // starts the session, forks the program and leaves at once; init adopts the program.
  pid_t middle = fork();
  if (middle < 0) return false;
  if (middle == 0) {
    if (setsid() < 0) _exit(1);
    pid_t child = fork();
    if (child < 0) {
      int error = errno;
      writeAll(writer.get(), &error, sizeof error);
      _exit(1);
    }
    if (child == 0) execDetached(program->c_str(), argv.data(), writer.get());
    _exit(0);
  }
  writer.reset();
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes without a word when exec succeeds; a failure sends its errno.
  int error = 0;
  ssize_t n;
  do n = read(reader.get(), &error, sizeof error);
  while (n < 0 && errno == EINTR);
  return n == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace platform
