#include "DesktopActions.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/Foundation/NSLog.h"
#include "platform/Foundation/NSURL.h"
#include "platform/posix/FileDescriptor.h"

extern char** environ;

namespace mirvanesync {

namespace {

using Clock = std::chrono::steady_clock;
using platform::FileDescriptor;

constexpr const char* kApplicationName = "Mirvane";

// ---- waiting, bounded and cut short by the stop ----

enum class Woken { ready, stopped, timedOut };

// Waits until `fd` shows one of `events`, the stop descriptor is signalled or the
// deadline passes.
Woken waitFor(int fd, short events, int stopFd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Woken::timedOut;
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Woken::timedOut;
    if (fds[1].revents != 0) return Woken::stopped;
    if (n > 0) return Woken::ready;
  }
}

std::string errorText(int negativeErrno) { return std::strerror(-negativeErrno); }

// ---- the session bus ----

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
struct SlotDeleter {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;
using Slot = std::unique_ptr<sd_bus_slot, SlotDeleter>;

// One connection to the session bus for one action: a bus that went away and came
// back between two clicks is found again, and nothing is held between them.
class SessionBus {
 public:
  SessionBus(int stopFd, Clock::time_point deadline) : stopFd_(stopFd), deadline_(deadline) {}

  // false with `problem` set when there is no session bus to talk to.
  bool open(std::string& problem) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if ((address == nullptr || *address == '\0') && (runtime == nullptr || *runtime == '\0')) {
      problem = "no session bus (neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set)";
      return false;
    }
    sd_bus* bus = nullptr;
    int r = sd_bus_open_user(&bus);
    if (r < 0) {
      problem =
          fmt::format("no session bus at {} ({})",
                      address != nullptr && *address != '\0' ? address : std::string(runtime) + "/bus", errorText(r));
      return false;
    }
    bus_.reset(bus);
    return true;
  }

  // A method call; its answer, or nullopt with `problem` set.
  Message newCall(const char* destination, const char* path, const char* interface, const char* member,
                  std::string& problem) {
    sd_bus_message* message = nullptr;
    int r = sd_bus_message_new_method_call(bus_.get(), &message, destination, path, interface, member);
    if (r < 0) problem = fmt::format("{}.{} cannot be made: {}", interface, member, errorText(r));
    return Message(message);
  }

  Message call(sd_bus_message* message, std::string& problem) {
    struct Answer {
      bool done = false;
      Message reply;
      std::string error;
    } answer;
    auto onAnswer = [](sd_bus_message* reply, void* data, sd_bus_error*) -> int {
      auto* a = static_cast<Answer*>(data);
      a->done = true;
      if (sd_bus_message_is_method_error(reply, nullptr)) {
        const sd_bus_error* e = sd_bus_message_get_error(reply);
        a->error = fmt::format("{} ({})", e->message != nullptr ? e->message : "an error", e->name);
      } else {
        a->reply.reset(sd_bus_message_ref(reply));
      }
      return 0;
    };
    const std::string member = sd_bus_message_get_member(message);
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) {
      problem = fmt::format("no time was left to call {}", member);
      return nullptr;
    }
    sd_bus_slot* pending = nullptr;
    int r = sd_bus_call_async(bus_.get(), &pending, message, onAnswer, &answer, static_cast<uint64_t>(left.count()));
    // Leaving before the answer drops the pending call with this slot, so the
    // callback never sees `answer` gone.
    Slot slot(pending);
    if (r < 0) {
      problem = fmt::format("{} could not be sent: {}", member, errorText(r));
      return nullptr;
    }
    for (;;) {
      r = sd_bus_process(bus_.get(), nullptr);
      if (answer.done) break;
      if (r < 0) {
        problem = fmt::format("the session bus failed during {}: {}", member, errorText(r));
        return nullptr;
      }
      if (r > 0) continue;
      int fd = sd_bus_get_fd(bus_.get());
      int events = sd_bus_get_events(bus_.get());
      if (fd < 0 || events < 0) {
        problem = fmt::format("the session bus failed during {}: {}", member, errorText(fd < 0 ? fd : events));
        return nullptr;
      }
      Woken woken = waitFor(fd, static_cast<short>(events), stopFd_, deadline_);
      if (woken == Woken::stopped) {
        problem = fmt::format("{} was cut short by the stop", member);
        return nullptr;
      }
      if (woken == Woken::timedOut) {
        problem = fmt::format("{} had no answer within {} seconds", member, DesktopActions::kActionTimeout.count());
        return nullptr;
      }
    }
    if (!answer.error.empty()) {
      problem = fmt::format("{} failed: {}", member, answer.error);
      return nullptr;
    }
    return std::move(answer.reply);
  }

 private:
  int stopFd_;
  Clock::time_point deadline_;
  Bus bus_;
};

// Asks the file manager to show `uri`; nullopt when it took the call.
std::optional<std::string> showInFileManager(const std::string& uri, int stopFd) {
  SessionBus bus(stopFd, Clock::now() + DesktopActions::kActionTimeout);
  std::string problem;
  if (!bus.open(problem)) return problem;
  Message call = bus.newCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                             "org.freedesktop.FileManager1", "ShowItems", problem);
  if (!call) return problem;
  const char* uris[] = {uri.c_str(), nullptr};
  int r = sd_bus_message_append_strv(call.get(), const_cast<char**>(uris));
  if (r >= 0) r = sd_bus_message_append(call.get(), "s", "");
  if (r < 0) return fmt::format("ShowItems cannot carry {}: {}", uri, errorText(r));
  if (!bus.call(call.get(), problem)) return problem;
  return std::nullopt;
}

// A notification server that reads markup in the body would take a "&" in a link
// for the start of an entity: the body is escaped for those that say they do.
std::string escapedForMarkup(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

bool readsMarkup(SessionBus& bus) {
  std::string ignored;
  Message call = bus.newCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                             "org.freedesktop.Notifications", "GetCapabilities", ignored);
  if (!call) return false;
  Message reply = bus.call(call.get(), ignored);
  char** capabilities = nullptr;
  if (!reply || sd_bus_message_read_strv(reply.get(), &capabilities) < 0) return false;
  bool markup = false;
  for (char** c = capabilities; c != nullptr && *c != nullptr; ++c) {
    markup = markup || std::strcmp(*c, "body-markup") == 0;
    std::free(*c);
  }
  std::free(capabilities);
  return markup;
}

// Shows a desktop notification; nullopt when the notification server took it.
std::optional<std::string> notify(const std::string& summary, const std::string& body, int stopFd) {
  SessionBus bus(stopFd, Clock::now() + DesktopActions::kActionTimeout);
  std::string problem;
  if (!bus.open(problem)) return problem;
  const std::string shownBody = readsMarkup(bus) ? escapedForMarkup(body) : body;
  Message call = bus.newCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                             "org.freedesktop.Notifications", "Notify", problem);
  if (!call) return problem;
  // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout
  int r = sd_bus_message_append(call.get(), "susssasa{sv}i", kApplicationName, 0u, "", summary.c_str(),
                                shownBody.c_str(), 0, 0, -1);
  if (r < 0) return fmt::format("Notify cannot carry the text: {}", errorText(r));
  if (!bus.call(call.get(), problem)) return problem;
  return std::nullopt;
}

// ---- the clipboard ----

// What a tool wrote on its standard error (a file of its own, read once it has
// ended), on one line: at most kMaxQuotedBytes of it, control characters and line
// ends shown as spaces; "" when it said nothing.
std::string whatTheToolSaid(int fd) {
  if (fd < 0) return {};
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size <= 0) return {};
  std::string said(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), platform::kMaxQuotedBytes), '\0');
  ssize_t n = pread(fd, said.data(), said.size(), 0);
  said.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  std::string line;
  for (char c : said) {
    const bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    if (!control)
      line += c;
    else if (!line.empty() && line.back() != ' ')
      line += ' ';
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  if (line.empty()) return {};
  return static_cast<std::size_t>(st.st_size) > said.size() ? line + "…" : line;
}

// Runs one clipboard tool with `text` on its standard input; nullopt when it took it.
// A tool that fails says why in its exit status and on its standard error, and that
// is the reason given: it may end before it reads the link (xclip on a display no
// server serves does), so that the link cannot be sent, which is only the result.
std::optional<std::string> runClipboardTool(const std::vector<std::string>& command, const std::string& text,
                                            int stopFd) {
  const std::string& name = command.front();
  // A file rather than a pipe, read once the tool has ended: the tool goes on
  // serving the selection after that, in a process of its own that still holds its
  // standard error, and a pipe closed under it would end it on its next word. Where
  // no such file can be made, the tool's words go unread.
  FileDescriptor said(memfd_create("clipboard-tool-stderr", MFD_CLOEXEC));
  // A socket rather than a pipe: a tool that ends without reading cannot raise
  // SIGPIPE in this process (MSG_NOSIGNAL).
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return fmt::format("{} cannot be given the link: {}", name, std::strerror(errno));
  FileDescriptor ours(pair[0]), theirs(pair[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (said.valid())
    posix_spawn_file_actions_adddup2(&actions, said.get(), STDERR_FILENO);
  else
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // The tool outlives this click, serving the selection: it holds none of our
  // descriptors (a service socket or its lock would stay claimed).
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // This program blocks its stop signals for one thread to wait on; the tool gets
  // them back, in a session of its own, so that the selection outlives our stop.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  std::vector<char*> argv;
  for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, name.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  theirs.reset();
  if (spawned != 0) return fmt::format("{} cannot be started: {}", name, std::strerror(spawned));

  // A link is far smaller than a socket's buffer: it goes in one send, or not at all.
  ssize_t sent = send(ours.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  std::optional<std::string> notSent;
  if (sent != static_cast<ssize_t>(text.size())) notSent = sent < 0 ? std::strerror(errno) : "in part";
  ours.reset();

  const auto deadline = Clock::now() + DesktopActions::kActionTimeout;
  int status = 0;
  bool reaped = false;
  Woken woken = Woken::ready;
  FileDescriptor exited(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (exited.valid()) {
    woken = waitFor(exited.get(), POLLIN, stopFd, deadline);
  } else {
    // A kernel without process descriptors: the exit is looked for every few milliseconds.
    while (!(reaped = waitpid(pid, &status, WNOHANG) == pid)) {
      if (Clock::now() >= deadline) {
        woken = Woken::timedOut;
        break;
      }
      if (waitFor(stopFd, POLLIN, -1, std::min(deadline, Clock::now() + std::chrono::milliseconds(10))) ==
          Woken::ready) {
        woken = Woken::stopped;
        break;
      }
    }
  }
  if (woken != Woken::ready) kill(pid, SIGKILL);
  while (!reaped && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const std::string words = whatTheToolSaid(said.get());
  const std::string saying = words.empty() ? std::string() : fmt::format(" (it said: {})", words);
  if (woken == Woken::stopped) return fmt::format("{} was cut short by the stop", name);
  if (woken == Woken::timedOut)
    return fmt::format("{} did not finish within {} seconds{}", name, DesktopActions::kActionTimeout.count(), saying);
  if (WIFSIGNALED(status)) return fmt::format("{} ended by signal {}{}", name, WTERMSIG(status), saying);
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return fmt::format("{} ended with status {}{}", name, WEXITSTATUS(status), saying);
  // It ended well, yet it did not read the link.
  if (notSent) return fmt::format("{} did not take the link: {}{}", name, *notSent, saying);
  return std::nullopt;
}

// Puts `text` on the session's clipboard; nullopt when it is there.
std::optional<std::string> putOnClipboard(const std::string& text, int stopFd) {
  std::vector<std::vector<std::string>> tools;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* x = std::getenv("DISPLAY");
  if (wayland != nullptr && *wayland != '\0') tools.push_back({"wl-copy", "--type", "text/plain"});
  if (x != nullptr && *x != '\0') tools.push_back({"xclip", "-selection", "clipboard", "-in"});
  if (tools.empty()) return std::string("the session has no display (neither WAYLAND_DISPLAY nor DISPLAY is set)");
  std::string reasons;
  for (const auto& tool : tools) {
    auto failure = runClipboardTool(tool, text, stopFd);
    if (!failure) return std::nullopt;
    reasons += (reasons.empty() ? "" : "; ") + *failure;
  }
  return reasons;
}

}  // namespace

// ---- the worker ----

struct DesktopActions::Worker {
  Worker() : stop(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void add(std::string what, std::function<void(int stopFd)> action) {
    {
      std::lock_guard guard(lock);
      if (jobs.size() >= kMaxPendingActions) {
        NSLog("{}: dropped, {} actions are still waiting for the desktop", what, jobs.size());
        return;
      }
      jobs.push_back(std::move(action));
      if (!thread.joinable()) thread = std::thread([this] { run(); });
    }
    wake.notify_one();
  }

  void run() {
    for (;;) {
      std::function<void(int)> job;
      {
        std::unique_lock guard(lock);
        wake.wait(guard, [this] { return stopping || !jobs.empty(); });
        if (stopping) return;
        job = std::move(jobs.front());
        jobs.pop_front();
        busy = true;
      }
      job(stop.get());
      {
        std::lock_guard guard(lock);
        busy = false;
      }
      idle.notify_all();
    }
  }

  bool waitUntilIdle(std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock);
    return idle.wait_for(guard, timeout, [this] { return jobs.empty() && !busy; });
  }

  ~Worker() {
    {
      std::lock_guard guard(lock);
      stopping = true;
    }
    wake.notify_one();
    const uint64_t one = 1;
    if (stop.valid() && write(stop.get(), &one, sizeof one) < 0) {
      // The counter cannot overflow with one write; nothing else can fail here.
    }
    if (thread.joinable()) thread.join();
  }

  FileDescriptor stop;  // signalled once, by the destructor: cuts a wait short
  std::mutex lock;
  std::condition_variable wake;
  std::condition_variable idle;  // notified when a job is done
  std::deque<std::function<void(int)>> jobs;
  bool busy = false;  // a job is under way; guarded by lock
  bool stopping = false;
  std::thread thread;  // started by the first action
};

DesktopActions::DesktopActions() : worker_(std::make_unique<Worker>()) {}

DesktopActions::~DesktopActions() = default;

void DesktopActions::showItem(const std::string& path, const std::string& label) {
  worker_->add(label, [path, label](int stopFd) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      auto failure = notify("Not mirrored yet", fmt::format("{} has no mirror copy yet.", path), stopFd);
      NSLog("{}: {} is not made yet; {}", label, path,
            failure ? "no notification could say so: " + *failure : std::string("a notification says so"));
      return;
    }
    const std::string uri = platform::NSURL::fileURLWithPath(path).absoluteString();
    if (auto failure = showInFileManager(uri, stopFd))
      NSLog("{}: the file manager could not be asked to show {}: {}", label, uri, *failure);
    else
      NSLog("{}: the file manager was asked to show {}", label, uri);
  });
}

void DesktopActions::notice(const std::string& summary, const std::string& body) {
  worker_->add("Notice", [summary, body](int stopFd) {
    if (auto failure = notify(summary, body, stopFd))
      NSLog("Notice \"{}\": no notification could say it: {}", summary, *failure);
    else
      NSLog("Notice \"{}\": a notification says it", summary);
  });
}

bool DesktopActions::waitUntilIdle(std::chrono::milliseconds timeout) { return worker_->waitUntilIdle(timeout); }

void DesktopActions::copyLink(const std::string& link) {
  worker_->add("Copy File Link", [link](int stopFd) {
    auto notCopied = putOnClipboard(link, stopFd);
    auto failure = notCopied
                       ? notify("The link could not be copied",
                                fmt::format("This session has no clipboard to take it. The link: {}", link), stopFd)
                       : notify("Link copied", link, stopFd);
    std::string said = failure ? "no notification could say so: " + *failure : std::string("a notification says so");
    if (notCopied)
      NSLog("Copy File Link: {} is not on the clipboard ({}); {}", link, *notCopied, said);
    else
      NSLog("Copy File Link: {} is on the clipboard; {}", link, said);
  });
}

}  // namespace mirvanesync
