/*
 * Runs the real daemon and its command-line client as child processes that share one root folder
 * through their environment. Tests follow the daemon through its standard error and a session
 * through its standard output, polling the text gathered so far. A session matches answers to
 * requests by position alone, so it relies on one output line per input line, in the same order.
 */
#include "DaemonFixture.h"

#include <sys/stat.h>

namespace testsupport {

namespace fs = std::filesystem;

MirvaneRoot::MirvaneRoot() {
  fs::create_directories(path() / "var/run");
  fs::create_directories(path() / "etc/mirvane");
  fs::create_directories(path() / "tmp");
  // The mode is set separately because create_directories leaves it to the umask; sessions run as
  // another user can then create files here too.
  chmod((path() / "tmp").c_str(), 01777);
}

Daemon::Daemon(const MirvaneRoot& root, Device device, ReplayDevice::Options options) : root_(root) {
  if (device == Device::replay) device_ = std::make_unique<ReplayDevice>(root.path(), options);
  ChildProcess::Options processOptions;
  processOptions.environment = root.environment();
  process_ = std::make_unique<ChildProcess>(MIRVANED_PATH, std::vector<std::string>{}, processOptions);
}

bool Daemon::waitForLog(const std::string& text, size_t count, std::chrono::milliseconds timeout) const {
  // Each poll counts over the whole log, so earlier matches count as well: to await a second
  // occurrence, pass 2.
  return waitFor([&] { return countOf(log(), text) >= count; }, timeout);
}

bool Daemon::waitUntilServing() {
  if (device_ && !device_->waitForClone()) return false;
  return waitForLog("Starting daemon with name: com.quorvel.mirvane.daemon");
}

// Gives only lines ended by a newline: "a\nb" yields just "a", while "a\n\n" yields "a" and an
// empty line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

Session::Session(const MirvaneRoot& root, std::optional<uid_t> user) {
  ChildProcess::Options options;
  options.environment = root.environment();
  options.keepStdinOpen = true;
  if (user) {
    options.runAsUser = *user;
    options.runAsGroup = *user;
  }
  process_ = std::make_unique<ChildProcess>(MIRVANECTL_PATH, std::vector<std::string>{"session"}, options);
}

void Session::send(const std::string& jsonLine) {
  process_->writeInput(jsonLine + "\n");
  ++sent_;
}

std::string Session::answer(size_t index, std::chrono::milliseconds timeout) {
  std::string result;
  waitFor(
      [&] {
        // Splitting the whole output afresh lets a test read answers in any order, or the same one
        // twice.
        auto got = lines(process_->standardOutput());
        if (got.size() <= index) return false;
        result = got[index];
        return true;
      },
      timeout);
  return result;
}

std::string Session::call(const std::string& jsonLine, std::chrono::milliseconds timeout) {
  send(jsonLine);
  // send has already raised sent_, so after two plain sends a call makes it 3 and reads index 2.
  return answer(sent_ - 1, timeout);
}

std::optional<int> Session::finish() {
  process_->closeInput();
  return process_->wait();
}

}  // namespace testsupport
