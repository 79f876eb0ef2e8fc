// The menu's actions on the desktop, end to end: a menu item chosen in
// mirvane-finder reaches the real mirvane-sync through the extension from the
// application bundle, and what the sync application does is seen where a desktop
// session would see it: a stand-in for the file manager and the notification
// server on a private session bus (a dbus-daemon of the test's own, no service
// activation), and the clipboard of a private X server (Xvfb), read back with xclip,
// or of a private Wayland compositor (weston), read back with wl-paste.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "DaemonFixture.h"
#include "platform/Foundation/NSObject.h"
#include "platform/posix/FileDescriptor.h"

namespace fs = std::filesystem;
using platform::Value;
using testsupport::ChildProcess;
using testsupport::countOf;
using testsupport::Daemon;
using testsupport::MirvaneRoot;
using testsupport::Session;
using testsupport::TempDir;
using testsupport::waitFor;
using testsupport::writeFile;

namespace {

const fs::path kSyncProgram = testsupport::bundleProgram("mirvane-sync");
const fs::path kExtension = testsupport::bundleExtension();
constexpr auto kLong = std::chrono::seconds(20);

std::string findProgram(const std::string& name) {
  for (const char* folder : {"/usr/bin", "/bin", "/usr/local/bin"})
    if (access(fmt::format("{}/{}", folder, name).c_str(), X_OK) == 0) return fmt::format("{}/{}", folder, name);
  return {};
}

// A session bus of the test's own: any name may be owned, nothing is started on demand.
class PrivateBus {
 public:
  PrivateBus() {
    const fs::path config = dir / "bus.conf";
    writeFile(config, fmt::format(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)",
                                  (dir / "bus").string()));
    daemon = std::make_unique<ChildProcess>(
        findProgram("dbus-daemon"),
        std::vector<std::string>{"--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address=1"},
        ChildProcess::Options{});
  }
  // The address is printed once the bus takes connections.
  bool ready() {
    return waitFor([&] { return daemon->standardOutput().find('\n') != std::string::npos; });
  }
  std::string address() const { return "unix:path=" + (dir / "bus").string(); }

  TempDir dir;
  std::unique_ptr<ChildProcess> daemon;
};

// The desktop's side, as seen from the bus: owns org.freedesktop.FileManager1 and
// org.freedesktop.Notifications, records every call of theirs, and answers it
// (unless told to hold ShowItems unanswered). Serves on a thread of its own.
class DesktopStandIn {
 public:
  struct Call {
    std::string interface, member;
    std::vector<std::string> texts;  // the string arguments, in order (a list's items first)
  };

  explicit DesktopStandIn(const std::string& address) : stop_(eventfd(0, EFD_CLOEXEC)) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return;
    bus_ = bus;
    if (sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0)
      return;
    for (const char* path : {"/org/freedesktop/FileManager1", "/org/freedesktop/Notifications"})
      if (sd_bus_add_object(bus_, nullptr, path, onCall, this) < 0) return;
    for (const char* name : {"org.freedesktop.FileManager1", "org.freedesktop.Notifications"})
      if (sd_bus_request_name(bus_, name, 0) < 0) return;
    ready_ = true;
    thread_ = std::thread([this] { serve(); });
  }
  ~DesktopStandIn() {
    const uint64_t one = 1;
    if (write(stop_.get(), &one, sizeof one) < 0) ADD_FAILURE() << "the stand-in cannot be stopped";
    if (thread_.joinable()) thread_.join();
    for (auto* held : held_) sd_bus_message_unref(held);
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  }
  bool ready() const { return ready_; }

  void holdShowItems(bool hold) { holdShowItems_ = hold; }
  std::vector<Call> calls(const std::string& member) const {
    std::lock_guard guard(lock_);
    std::vector<Call> found;
    for (const auto& call : calls_)
      if (call.member == member) found.push_back(call);
    return found;
  }

 private:
  static int onCall(sd_bus_message* message, void* data, sd_bus_error*) {
    auto* self = static_cast<DesktopStandIn*>(data);
    Call call{sd_bus_message_get_interface(message) ? sd_bus_message_get_interface(message) : "",
              sd_bus_message_get_member(message) ? sd_bus_message_get_member(message) : "",
              {}};
    if (call.member == "GetCapabilities")
      return sd_bus_reply_method_return(message, "as", 3, "body", "body-markup", "persistence");
    int r = 0;
    if (call.member == "ShowItems") {
      char** uris = nullptr;
      const char* startup = nullptr;
      r = sd_bus_message_read_strv(message, &uris);
      for (char** uri = uris; uri != nullptr && *uri != nullptr; ++uri) {
        call.texts.push_back(*uri);
        free(*uri);
      }
      free(uris);
      if (r >= 0) r = sd_bus_message_read(message, "s", &startup);
      if (r >= 0) call.texts.push_back(startup);
    } else if (call.member == "Notify") {
      const char *app, *icon, *summary, *body;
      uint32_t replaces = 0;
      r = sd_bus_message_read(message, "susss", &app, &replaces, &icon, &summary, &body);
      if (r >= 0) call.texts = {app, icon, summary, body};
    } else {
      return 0;  // the bus library says it is unknown
    }
    {
      std::lock_guard guard(self->lock_);
      self->calls_.push_back(call);
    }
    if (r < 0) return r;
    if (call.member == "ShowItems") {
      if (self->holdShowItems_) {
        self->held_.push_back(sd_bus_message_ref(message));
        return 1;
      }
      return sd_bus_reply_method_return(message, "");
    }
    return sd_bus_reply_method_return(message, "u", 7u);
  }

  void serve() {
    for (;;) {
      int r;
      while ((r = sd_bus_process(bus_, nullptr)) > 0) {
      }
      if (r < 0) return;
      pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0}, {stop_.get(), POLLIN, 0}};
      if (poll(fds, 2, 1000) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
    }
  }

  platform::FileDescriptor stop_;
  sd_bus* bus_ = nullptr;  // the serving thread's once it runs
  bool ready_ = false;
  std::atomic<bool> holdShowItems_{false};
  std::vector<sd_bus_message*> held_;  // the serving thread's
  mutable std::mutex lock_;
  std::vector<Call> calls_;
  std::thread thread_;
};

// A private X server on a display it picks itself.
class PrivateDisplay {
 public:
  PrivateDisplay() {
    process = std::make_unique<ChildProcess>(
        findProgram("Xvfb"),
        std::vector<std::string>{"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "64x64x24"},
        ChildProcess::Options{});
  }
  // ":N" once the server takes clients; empty when it did not come up.
  std::string name() {
    std::string number;
    waitFor(
        [&] {
          std::string out = process->standardOutput();
          if (out.find('\n') == std::string::npos) return false;
          number = out.substr(0, out.find('\n'));
          return true;
        },
        kLong);
    return number.empty() ? std::string() : ":" + number;
  }
  std::unique_ptr<ChildProcess> process;
};

// A Wayland compositor of the test's own: weston on the private X server (its
// headless back end has no seat, and a clipboard needs one), its socket in a runtime
// folder of the test's own. Clients name it by the socket's absolute path.
class PrivateWayland {
 public:
  explicit PrivateWayland(const std::string& x) {
    fs::permissions(runtime.path(), fs::perms::owner_all, fs::perm_options::replace);
    ChildProcess::Options options;
    options.environment["DISPLAY"] = x;
    options.environment["XDG_RUNTIME_DIR"] = runtime.path().string();
    options.environment["WAYLAND_DISPLAY"] = "";
    process =
        std::make_unique<ChildProcess>(findProgram("weston"),
                                       std::vector<std::string>{"--backend=x11-backend.so", "--socket=mirvane-test",
                                                                "--idle-time=0", "--width=320", "--height=240"},
                                       options);
  }
  // The socket's path once the compositor takes clients; empty when it did not come up.
  std::string socket() {
    const fs::path path = runtime.path() / "mirvane-test";
    return waitFor([&] { return fs::exists(path) && fs::exists(runtime.path() / "mirvane-test.lock"); }, kLong)
               ? path.string()
               : std::string();
  }
  TempDir runtime;
  std::unique_ptr<ChildProcess> process;
};

std::string waylandClipboardOf(const std::string& socket) {
  ChildProcess::Options options;
  options.environment["WAYLAND_DISPLAY"] = socket;
  options.environment["DISPLAY"] = "";
  auto result = testsupport::run(findProgram("wl-paste"), {"--no-newline"}, options, std::chrono::seconds(10));
  return result.status == 0 ? result.out : "(wl-paste failed: " + result.err + ")";
}

std::string clipboardOf(const std::string& display) {
  ChildProcess::Options options;
  options.environment["DISPLAY"] = display;
  auto result = testsupport::run(findProgram("xclip"), {"-selection", "clipboard", "-o"}, options);
  return result.status == 0 ? result.out : "(xclip -o failed: " + result.err + ")";
}

// The file URL of a path made of letters, digits, "/", "-", ".", "_" and the few
// other characters these tests use.
std::string fileURL(const fs::path& path) {
  std::string url = "file://";
  for (char c : path.string()) {
    if (c == ' ')
      url += "%20";
    else if (c == '<')
      url += "%3C";
    else if (c == '>')
      url += "%3E";
    else
      url += c;
  }
  return url;
}

class DesktopActions : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"dbus-daemon", "Xvfb", "xclip"})
      if (findProgram(tool).empty()) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
    fs::create_directories(folder);
    fs::create_directories(home.path() / "home");
    setenv("MIRVANE_ROOT", root.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    setenv("HOME", (home.path() / "home").c_str(), 1);
    writeFile(file, "contents");
    // The daemon is there, and kept by a client of its own across the application's
    // restarts: one out of reach would be told on the desktop too.
    startDaemon();
  }
  void TearDown() override {
    finder.reset();
    sync.reset();
    keeper.reset();
    daemon.reset();
    unsetenv("MIRVANE_ROOT");
    unsetenv("XDG_DATA_HOME");
  }

  // The sync application in a desktop session described by `session` (an empty
  // value stands for a variable that is not set), with the extension under
  // mirvane-finder showing the synced folder.
  void start(const std::map<std::string, std::string>& session) {
    finder.reset();
    sync.reset();
    ChildProcess::Options options;
    options.environment = root.environment();
    options.environment["XDG_CONFIG_HOME"] = (home.path() / "config").string();
    options.environment["WAYLAND_DISPLAY"] = "";
    for (const auto& [name, value] : session) options.environment[name] = value;
    sync = std::make_unique<ChildProcess>(
        kSyncProgram.string(), std::vector<std::string>{"--folder", folder.string(), "--mirror", mirror.string()},
        options);
    ASSERT_TRUE(waitFor([&] { return countOf(sync->standardError(), "mirvane-sync: serving") == 1; }))
        << sync->standardError();
    ASSERT_TRUE(waitFor([&] { return fs::exists(mirrorOf(file)); }, kLong)) << sync->standardError();
    ChildProcess::Options finderOptions;
    finderOptions.keepStdinOpen = true;
    finder = std::make_unique<ChildProcess>(MIRVANE_FINDER_PATH,
                                            std::vector<std::string>{"session", kExtension.string()}, finderOptions);
    answers = 0;
    ASSERT_EQ(command({"open", folder.string()}), Value()) << finder->standardError();
  }

  void startDaemon() {
    daemon = std::make_unique<Daemon>(root);
    ASSERT_TRUE(daemon->waitUntilServing()) << daemon->log();
    keeper = std::make_unique<Session>(root);
    ASSERT_EQ(keeper->call(fmt::format(R"(["registerClient:", "keeper::{}"])", work.path().string())), "true");
  }
  void stopDaemon() {
    keeper.reset();
    daemon.reset();
  }

  // One command of mirvane-finder's session, and its answer.
  Value command(const Value& line) {
    finder->writeInput(line.dump() + "\n");
    ++answers;
    std::string out;
    if (!waitFor(
            [&] {
              out = finder->standardOutput();
              return static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) >= answers;
            },
            kLong))
      return Value{{"error", "no answer"}};
    out.pop_back();
    return Value::parse(out.substr(out.rfind('\n') + 1));
  }
  // The menu of `item` is opened and `title` chosen in it: one click.
  void choose(const fs::path& item, const std::string& title) {
    Value menu = command({"menu", folder.string(), Value::array({item.string()})});
    ASSERT_TRUE(menu.is_object()) << menu.dump() << finder->standardError();
    ASSERT_EQ(command({"choose", title}), Value()) << finder->standardError();
  }
  bool logShows(const std::string& text, size_t count = 1) {
    return waitFor([&] { return countOf(sync->standardError(), text) >= count; }, kLong);
  }

  fs::path mirrorOf(const fs::path& path) const { return mirror / path.relative_path(); }

  MirvaneRoot root;
  TempDir home, work;
  fs::path folder = work / "Sync", mirror = work / "Mirror";
  // A name a shell or an option parser would make something of.
  fs::path file = folder / "-n $(touch owned) & <b>.txt";
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<Session> keeper;
  std::unique_ptr<ChildProcess> sync, finder;
  size_t answers = 0;
};

// The notifications of `desktop` whose summary is `summary`.
std::vector<DesktopStandIn::Call> notices(const DesktopStandIn& desktop, const std::string& summary) {
  std::vector<DesktopStandIn::Call> found;
  for (const auto& call : desktop.calls("Notify"))
    if (call.texts.size() == 4 && call.texts[2] == summary) found.push_back(call);
  return found;
}

TEST_F(DesktopActions, EachClickIsOneCallOnTheDesktopWithTheMirrorCopysURIAndTheLinkOnTheClipboard) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ready()) << bus.daemon->standardError();
  DesktopStandIn desktop(bus.address());
  ASSERT_TRUE(desktop.ready());
  PrivateDisplay display;
  const std::string x = display.name();
  ASSERT_FALSE(x.empty()) << display.process->standardError();
  start({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"DISPLAY", x}});
  const std::string link = fileURL(mirrorOf(file));

  choose(file, "Show Mirror Copy");
  ASSERT_TRUE(logShows("Show Mirror Copy: the file manager was asked to show")) << sync->standardError();
  auto shown = desktop.calls("ShowItems");
  ASSERT_EQ(shown.size(), 1u) << sync->standardError();
  EXPECT_EQ(shown[0].interface, "org.freedesktop.FileManager1");
  EXPECT_EQ(shown[0].texts, (std::vector<std::string>{link, ""}));

  choose(file, "Copy File Link");
  ASSERT_TRUE(logShows("is on the clipboard; a notification says so")) << sync->standardError();
  // xclip reads the link, leaves a process of its own behind to serve it and ends;
  // that process takes the selection a moment later, so the clipboard is read until
  // it holds the link.
  std::string clipboard;
  EXPECT_TRUE(waitFor([&] { return (clipboard = clipboardOf(x)) == link; }, kLong)) << clipboard;
  auto notes = desktop.calls("Notify");
  ASSERT_EQ(notes.size(), 1u) << sync->standardError();
  EXPECT_EQ(notes[0].interface, "org.freedesktop.Notifications");
  // The server reads markup (it says so): the "&" of the link is escaped for it.
  std::string escaped = link;
  escaped.replace(escaped.find('&'), 1, "&amp;");
  EXPECT_EQ(notes[0].texts, (std::vector<std::string>{"Mirvane", "", "Link copied", escaped}));
  EXPECT_EQ(desktop.calls("ShowItems").size(), 1u);

  // A folder's mirror copy: the folder's URL; a copy not made yet is not shown, a
  // notification says so.
  choose(folder, "Show Mirror Copy");
  ASSERT_TRUE(logShows("Show Mirror Copy: the file manager was asked to show", 2)) << sync->standardError();
  EXPECT_EQ(desktop.calls("ShowItems").back().texts, (std::vector<std::string>{fileURL(mirrorOf(folder)) + "/", ""}));
  fs::remove(mirrorOf(file));
  choose(file, "Show Mirror Copy");
  ASSERT_TRUE(logShows("is not made yet; a notification says so")) << sync->standardError();
  EXPECT_EQ(desktop.calls("ShowItems").size(), 2u);
  ASSERT_EQ(desktop.calls("Notify").size(), 2u);
  EXPECT_EQ(desktop.calls("Notify").back().texts[2], "Not mirrored yet");

  for (const auto& entry : fs::recursive_directory_iterator(work.path()))
    EXPECT_NE(entry.path().filename(), "owned") << "the link's text was run as a command";
}

// A Wayland session (as GNOME and KDE start by default), with no X display: the link
// goes on the compositor's clipboard through wl-copy, and the file manager and the
// notification are the session bus's, as under X.
TEST_F(DesktopActions, UnderWaylandTheLinkIsOnTheCompositorsClipboard) {
  for (const char* tool : {"weston", "wl-copy", "wl-paste"})
    if (findProgram(tool).empty()) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
  PrivateBus bus;
  ASSERT_TRUE(bus.ready()) << bus.daemon->standardError();
  DesktopStandIn desktop(bus.address());
  ASSERT_TRUE(desktop.ready());
  PrivateDisplay display;
  const std::string x = display.name();
  ASSERT_FALSE(x.empty()) << display.process->standardError();
  PrivateWayland wayland(x);
  const std::string socket = wayland.socket();
  ASSERT_FALSE(socket.empty()) << wayland.process->standardError();
  start({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", socket}});
  const std::string link = fileURL(mirrorOf(file));

  choose(file, "Copy File Link");
  ASSERT_TRUE(logShows("is on the clipboard; a notification says so")) << sync->standardError();
  std::string clipboard;
  EXPECT_TRUE(waitFor([&] { return (clipboard = waylandClipboardOf(socket)) == link; }, kLong)) << clipboard;
  ASSERT_EQ(desktop.calls("Notify").size(), 1u) << sync->standardError();
  EXPECT_EQ(desktop.calls("Notify")[0].texts[2], "Link copied");

  choose(file, "Show Mirror Copy");
  ASSERT_TRUE(logShows("Show Mirror Copy: the file manager was asked to show")) << sync->standardError();
  ASSERT_EQ(desktop.calls("ShowItems").size(), 1u);
  EXPECT_EQ(desktop.calls("ShowItems")[0].texts, (std::vector<std::string>{link, ""}));
}

TEST_F(DesktopActions, WithoutAClipboardTheNotificationAloneSaysSoWithTheLink) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ready()) << bus.daemon->standardError();
  DesktopStandIn desktop(bus.address());
  ASSERT_TRUE(desktop.ready());
  struct Case {
    const char* what;
    std::string display;
    const char* reason;  // in the log line
  };
  // xclip on a display no server serves ends at once, often before it has read the
  // link: what it said is the reason, however the two raced.
  const Case cases[] = {
      {"no display", "", "the session has no display"},
      {"a display no server serves", ":59999",
       "xclip ended with status 1 (it said: Error: Can't open display: :59999)"},
  };
  size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"DISPLAY", c.display}});
    choose(file, "Copy File Link");
    ASSERT_TRUE(logShows(" is not on the clipboard (" + std::string(c.reason))) << sync->standardError();
    EXPECT_EQ(countOf(sync->standardError(), "is not on the clipboard"), 1u) << sync->standardError();
    auto notes = desktop.calls("Notify");
    ASSERT_EQ(notes.size(), before + 1) << sync->standardError();
    before = notes.size();
    EXPECT_EQ(notes.back().texts[2], "The link could not be copied");
    std::string link = fileURL(mirrorOf(file));
    link.replace(link.find('&'), 1, "&amp;");
    EXPECT_EQ(notes.back().texts[3], "This session has no clipboard to take it. The link: " + link);
  }
}

// A clipboard tool that fails is told by its exit and its own words, on one line
// and bounded, whether it ended before or after it read the link.
TEST_F(DesktopActions, AClipboardToolThatFailsIsToldByItsExitAndWhatItSaid) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ready()) << bus.daemon->standardError();
  DesktopStandIn desktop(bus.address());
  ASSERT_TRUE(desktop.ready());
  const fs::path tools = work / "tools";
  fs::create_directories(tools);
  const std::string longWords(1024, 'x');
  struct Case {
    const char* what;
    const char* script;  // the tool, as a shell script
    std::string reason;  // the log line's, whole
  };
  const Case cases[] = {
      {"it ends without reading, saying why on two lines", "exec 0<&-; printf 'first\\nsecond\\n' >&2; exit 3",
       "xclip ended with status 3 (it said: first second)"},
      {"it is killed after reading", "cat >/dev/null; kill -9 $$", "xclip ended by signal 9"},
      {"it says too much", "cat >/dev/null; head -c 5000 /dev/zero | tr '\\0' x >&2; exit 1",
       "xclip ended with status 1 (it said: " + longWords + "…)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(tools / "xclip", fmt::format("#!/bin/sh\n{}\n", c.script));
    fs::permissions(tools / "xclip", fs::perms::owner_all);
    start({{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
           {"DISPLAY", ":59999"},
           {"PATH", tools.string() + ":" + std::getenv("PATH")}});
    choose(file, "Copy File Link");
    ASSERT_TRUE(logShows(" is not on the clipboard (" + c.reason + "); a notification says so"))
        << sync->standardError();
  }
}

TEST_F(DesktopActions, WithoutASessionBusEachActionSaysSoInTheLogAndTheApplicationGoesOn) {
  const fs::path nowhere = work / "no-bus";
  struct Case {
    const char* what;
    std::map<std::string, std::string> session;
    std::string reason;
  };
  const Case cases[] = {
      {"no bus named", {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", ""}}, "no session bus (neither"},
      {"a bus address nobody listens on",
       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + nowhere.string()}},
       "no session bus at unix:path=" + nowhere.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto session = c.session;
    session["DISPLAY"] = "";
    start(session);
    choose(file, "Show Mirror Copy");
    ASSERT_TRUE(logShows("Show Mirror Copy: the file manager could not be asked to show " + fileURL(mirrorOf(file)) +
                         ": " + c.reason))
        << sync->standardError();
    choose(file, "Copy File Link");
    ASSERT_TRUE(logShows("no notification could say so: " + c.reason)) << sync->standardError();
    EXPECT_TRUE(command({"badge", file.string()}).is_object());
  }
}

TEST_F(DesktopActions, ABusThatDoesNotAnswerHoldsNeitherTheExtensionNorTheNextActionNorTheStop) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ready()) << bus.daemon->standardError();
  DesktopStandIn desktop(bus.address());
  ASSERT_TRUE(desktop.ready());
  desktop.holdShowItems(true);
  start({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"DISPLAY", ""}});

  choose(file, "Show Mirror Copy");
  ASSERT_TRUE(waitFor([&] { return desktop.calls("ShowItems").size() == 1; }, kLong)) << sync->standardError();
  // The extension's next questions are answered while the call waits.
  Value badge = command({"badge", file.string()});
  EXPECT_TRUE(badge.is_object() && !badge.contains("error")) << badge.dump();
  EXPECT_EQ(countOf(sync->standardError(), "had no answer"), 0u) << sync->standardError();
  // The next action waits for the stuck one's bound, then is done.
  choose(file, "Copy File Link");
  ASSERT_TRUE(logShows(fmt::format("ShowItems had no answer within {} seconds", 5))) << sync->standardError();
  ASSERT_TRUE(logShows("is not on the clipboard")) << sync->standardError();
  EXPECT_EQ(desktop.calls("Notify").size(), 1u);

  // A stop while a call waits cuts the call short (held for its whole bound, it
  // would outlast the application, which leaves a second after the signal).
  choose(file, "Show Mirror Copy");
  ASSERT_TRUE(waitFor([&] { return desktop.calls("ShowItems").size() == 2; }, kLong)) << sync->standardError();
  sync->signal(SIGTERM);
  EXPECT_EQ(sync->wait(kLong), 0);
  EXPECT_EQ(countOf(sync->standardError(), "ShowItems was cut short by the stop"), 1u) << sync->standardError();
}

// While the daemon cannot be reached every item shows ERROR: one notification says
// why, the item's "Why is this not synced?" says it again, and one more notification
// says when the daemon is back.
TEST_F(DesktopActions, ADaemonOutOfReachIsToldOnceAndOnceMoreWhenItIsBack) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ready()) << bus.daemon->standardError();
  DesktopStandIn desktop(bus.address());
  ASSERT_TRUE(desktop.ready());
  stopDaemon();
  start({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"DISPLAY", ""}});
  const std::string away = "Mirvane cannot reach its event daemon", back = "Mirvane reaches its event daemon again";
  ASSERT_TRUE(waitFor([&] { return notices(desktop, away).size() == 1; }, kLong)) << sync->standardError();
  EXPECT_NE(notices(desktop, away)[0].texts[3].find("Every item shows ERROR until it is back"), std::string::npos)
      << notices(desktop, away)[0].texts[3];

  Value menu = command({"menu", folder.string(), Value::array({file.string()})});
  ASSERT_NE(menu.dump().find("Why is this not synced?"), std::string::npos) << menu.dump();
  ASSERT_EQ(command({"choose", "Why is this not synced?"}), Value()) << finder->standardError();
  const std::string why = file.filename().string() + " is not synced";
  ASSERT_TRUE(waitFor([&] { return notices(desktop, why).size() == 1; }, kLong)) << sync->standardError();
  EXPECT_TRUE(notices(desktop, why)[0].texts[3].starts_with("Mirvane cannot reach its event daemon, so a change may"))
      << notices(desktop, why)[0].texts[3];

  startDaemon();
  ASSERT_TRUE(waitFor([&] { return notices(desktop, back).size() == 1; }, kLong)) << sync->standardError();
  EXPECT_EQ(notices(desktop, away).size(), 1u);
  // Synced again: the item's menu no longer asks why.
  ASSERT_TRUE(waitFor(
      [&] {
        return command({"badge", file.string()}).dump().find("SYNCED") != std::string::npos;
      },
      kLong))
      << sync->standardError();
  menu = command({"menu", folder.string(), Value::array({file.string()})});
  EXPECT_TRUE(waitFor(
      [&] {
        return command({"menu", folder.string(), Value::array({file.string()})}).dump().find("Why is this") ==
               std::string::npos;
      },
      kLong));
}

}  // namespace

// The desktop menu's entry (--open) shows the synced folder in the file manager, and
// runs the application; opened again while it runs, it shows the folder once more and
// leaves with status 0, where before it said "another instance" to nobody and failed.
TEST_F(DesktopActions, OpenShowsTheSyncedFoldersWhetherTheApplicationRunsOrNot) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ready()) << bus.daemon->standardError();
  DesktopStandIn desktop(bus.address());
  ASSERT_TRUE(desktop.ready());
  ChildProcess::Options options;
  options.environment = root.environment();
  options.environment["XDG_CONFIG_HOME"] = (home.path() / "config").string();
  options.environment["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  options.environment["DISPLAY"] = "";
  options.environment["WAYLAND_DISPLAY"] = "";
  const std::vector<std::string> arguments = {"--open", "--folder", folder.string(), "--mirror", mirror.string()};
  const std::vector<std::string> shownFolder = {fileURL(folder) + "/", ""};

  sync = std::make_unique<ChildProcess>(kSyncProgram.string(), arguments, options);
  ASSERT_TRUE(waitFor([&] { return desktop.calls("ShowItems").size() == 1; }, kLong)) << sync->standardError();
  EXPECT_EQ(desktop.calls("ShowItems")[0].texts, shownFolder);
  ASSERT_TRUE(waitFor([&] { return countOf(sync->standardError(), "mirvane-sync: serving") == 1; }))
      << sync->standardError();
  EXPECT_TRUE(sync->running());

  testsupport::RunResult again = testsupport::run(kSyncProgram.string(), arguments, options, kLong);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("Open: the file manager was asked to show"), std::string::npos) << again.err;
  ASSERT_EQ(desktop.calls("ShowItems").size(), 2u);
  EXPECT_EQ(desktop.calls("ShowItems")[1].texts, shownFolder);
  EXPECT_TRUE(sync->running());
}
