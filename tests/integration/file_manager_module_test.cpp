// The module layer every file manager's module is made of, on a thread that plays the
// file manager's window thread, hosting the real extension bundle: the keeper's
// events come only through the way the module was given to post work, a badge and
// its emblem make the file manager ask about the file again, and the emblem it then
// gets has its file in the module's emblem folder; the first menu is not there yet,
// the next one is, and a choice reaches the sync application. Both ways a file
// manager shows badges again (once its thread is idle, as the GTK modules do, or at
// once, naming an emblem only once its file is there, as Dolphin does) are run.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "FileManagerModule.h"
#include "SyncApplicationStandIn.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using filemanagers::Module;
using platform::FIMenuKind;
using platform::Value;
using testsupport::SyncApplicationStandIn;
using Work = Module::Work;

// The file manager's window thread: runs what is posted to it, one at a time, until
// it is stopped; what is posted after that is dropped.
class WindowThread {
 public:
  WindowThread() : thread_([this] { run(); }) {}
  ~WindowThread() { stop(); }

  void post(Work work) {
    {
      std::lock_guard guard(lock_);
      if (stopping_) return;
      queue_.push_back(std::move(work));
    }
    wake_.notify_all();
  }
  // Runs `work` on the thread and waits for it.
  void call(const Work& work) {
    std::promise<void> done;
    post([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }
  bool onThread() const { return std::this_thread::get_id() == thread_.get_id(); }
  void stop() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock guard(lock_);
    for (;;) {
      wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      Work work = std::move(queue_.front());
      queue_.pop_front();
      guard.unlock();
      work();
      guard.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Work> queue_;
  bool stopping_ = false;
  std::thread thread_;  // last
};

class FileManagerModule : public ::testing::Test {
 protected:
  FileManagerModule() {
    fs::create_directories(dir / "root/var/run");
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "runtime");
    fs::permissions(dir / "runtime", fs::perms::owner_all);
    fs::create_directories(sync);
    testsupport::writeFile(sync / "a", "a");
    setenv("MIRVANE_ROOT", (dir / "root").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
    setenv("HOME", (dir / "home").c_str(), 1);
    setenv("MIRVANE_EXTENSION_BUNDLE", FINDER_INTEGRATION_BUNDLE, 1);
  }
  ~FileManagerModule() override {
    unsetenv("MIRVANE_ROOT");
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("MIRVANE_EXTENSION_BUNDLE");
  }

  testsupport::TempDir dir;
  fs::path sync = dir / "Sync";
};

TEST_F(FileManagerModule, BadgesEmblemsAndMenusReachTheFileManagersThread) {
  struct Case {
    const char* what;
    bool whenIdle;
    bool emblemsOnceOnDisk;
  } cases[] = {
      {"shown again once idle", true, false},
      {"shown again at once, emblems once on disk", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SyncApplicationStandIn app;
    app.setSyncingPaths(Value::array({sync.string()}));
    app.setFileStatus((sync / "a").string(), "SYNCED");
    app.setMenu(Value{{"menu_title", "Mirvane"}, {"0::share", "Share link"}});

    WindowThread window;
    std::mutex lock;
    std::vector<std::string> emblemsSeen;  // what the file manager got as it asked again
    bool offThread = false, emblemWithoutFile = false;
    std::string emblemFolder;
    int menusChanged = 0;
    std::unique_ptr<Module> module;

    Module::FileManager fileManager;
    fileManager.post = [&window](Work work) { window.post(std::move(work)); };
    if (c.whenIdle) fileManager.whenIdle = [&window](Work work) { window.post(std::move(work)); };
    fileManager.emblemsOnceOnDisk = c.emblemsOnceOnDisk;
    fileManager.showAgain = [&](const std::string& path) {
      auto emblem = module->emblemOf(path);
      std::lock_guard guard(lock);
      offThread = offThread || !window.onThread();
      if (emblem) {
        emblemsSeen.push_back(*emblem);
        std::error_code ignored;
        emblemWithoutFile =
            emblemWithoutFile ||
            !fs::is_regular_file(
                fs::path(emblemFolder) / filemanagers::kEmblemSubfolder / ("emblem-" + *emblem + ".png"), ignored);
      }
      return true;
    };
    fileManager.showEmblemFolder = [&](const std::string& folder) {
      std::lock_guard guard(lock);
      offThread = offThread || !window.onThread();
      emblemFolder = folder;
    };
    fileManager.menusChanged = [&] {
      std::lock_guard guard(lock);
      offThread = offThread || !window.onThread();
      ++menusChanged;
    };
    window.call([&] { module = std::make_unique<Module>(std::move(fileManager)); });

    // The window shows the synced folder, once the extension has said it is one.
    ASSERT_TRUE(testsupport::waitFor([&] { return module->isWatched(sync.string()); }, std::chrono::seconds(30)));
    const std::string a = (sync / "a").string();
    window.call([&] {
      module->showFolder(sync.string());
      module->emblemFor(a);
    });
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
          std::lock_guard guard(lock);
          return !emblemsSeen.empty();
        },
        std::chrono::seconds(30)));
    {
      std::lock_guard guard(lock);
      EXPECT_EQ(emblemsSeen.back(), "mirvane-synced");
      EXPECT_FALSE(emblemWithoutFile);
      EXPECT_FALSE(emblemFolder.empty());
    }
    // Any thread may ask (Dolphin asks from its own).
    EXPECT_EQ(module->emblemOf(a), "mirvane-synced");

    const filemanagers::MenuRequest request{FIMenuKind::FIMenuKindContextualMenuForItems, sync.string(), {a}};
    std::optional<std::vector<filemanagers::MenuEntry>> menu;
    int changes = 0;
    window.call([&] {
      {
        std::lock_guard guard(lock);
        changes = menusChanged;
      }
      menu = module->menu(request);
    });
    EXPECT_FALSE(menu) << "the extension cannot have answered yet";
    // (The menus change for other reasons too: the watched folders set at the start.)
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
          std::lock_guard guard(lock);
          return menusChanged > changes;
        },
        std::chrono::seconds(30)));
    // A change counted before may have been on its way still: the menu is there at
    // the latest after the change its answer makes.
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
          window.call([&] { menu = module->menu(request); });
          return menu.has_value();
        },
        std::chrono::seconds(30)));
    ASSERT_EQ(menu->size(), 1u);
    EXPECT_EQ(menu->front().title, "Mirvane");
    ASSERT_EQ(menu->front().submenu.size(), 1u);
    EXPECT_TRUE(menu->front().submenu[0].choosable);
    window.call([&] { module->choose(request, "Share link"); });
    ASSERT_TRUE(app.waitForCalls("performAction:method:", 1));
    EXPECT_EQ(app.callsOf("performAction:method:")[0].arguments, (std::vector<Value>{a, "0::share"}));

    {
      std::lock_guard guard(lock);
      EXPECT_FALSE(offThread) << "the file manager was called off its thread";
    }
    // The window's thread goes first: nothing it still holds may reach a module that is gone.
    window.stop();
    module.reset();
  }
}

}  // namespace
