// The cache of what a user who is not root may list, under bounds small enough that
// it starts afresh every few folders, and in the middle of the walk of one chain:
// each answer stays that of the rights at the time, however often the cache lets go.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "FolderVisibility.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

platform::PeerCredentials user(uid_t uid) {
  platform::PeerCredentials credentials;
  credentials.uid = uid;
  credentials.gid = uid;
  return credentials;
}

// One step: a folder's mode changed (and its change record noted), then one record
// judged for each viewer; `seen` is the form each may receive, "" for none.
struct Step {
  const char* what;
  const char* chmodFolder;  // relative to the tree, or nullptr
  mode_t mode;
  int action;
  const char* path;
  const char* destPath;
  const char* seen;  // "=" the record itself, "1 x" or "2 x" the half of a move, "" nothing
};

const Step kSteps[] = {
    {"a file deep in open folders", nullptr, 0, 1, "open/a/b/f", "", "="},
    // The same chain again, right after a change to a folder of it that the cache
    // let go of while it walked the chain.
    {"the deepest folder closes", "open/a/b", 0700, 1, "open/a/b/g", "", ""},
    {"and opens again", "open/a/b", 0755, 1, "open/a/b/h", "", "="},
    {"a file in a closed folder", nullptr, 0, 1, "closed/f", "", ""},
    {"below a closed folder", nullptr, 0, 1, "open/a/c/inner/f", "", ""},
    {"a folder halfway up closes", "open", 0700, 3, "open/a/b/i", "", ""},
    {"the folder that closed is still seen from above", nullptr, 0, 3, "open", "", "="},
    {"it opens again", "open", 0755, 1, "open/a/b/j", "", "="},
    {"a move into a closed folder is its deletion", nullptr, 0, 4, "open/a/b/m", "closed/m", "2 open/a/b/m"},
    {"a closed folder opens", "closed", 0755, 1, "closed/n", "", "="},
    {"a move out of a folder closed meanwhile is its creation", "open/a/b", 0700, 4, "open/a/b/o", "closed/o",
     "1 closed/o"},
};

std::string shownAs(const EventRecordRef& form, const EventRecordRef& record, const std::string& tree) {
  if (!form) return "";
  if (form.get() == record.get()) return "=";
  std::string path(form->path().value_or(""));
  return fmt::format("{} {}", form->action(), path.substr(tree.size() + 1));
}

}  // namespace

TEST(FolderVisibilityBounds, EvictionKeepsEveryAnswerThatOfTheRightsAtTheTime) {
  if (geteuid() != 0) GTEST_SKIP() << "judging as another user takes root";
  struct Bounds {
    size_t folders, viewers;
  };
  // From a bound that lets go at every folder (in the middle of every chain) to the
  // daemon's own.
  const Bounds bounds[] = {
      {1, 1}, {2, 1}, {3, 2}, {5, 256}, {FolderVisibility::kMaxCachedFolders, FolderVisibility::kMaxViewers}};
  // One user alone, and two who share the cache and its generations.
  const std::vector<platform::PeerCredentials> users{user(65534), user(65533)};
  for (const auto& bound : bounds)
    for (size_t count : {1, 2}) {
      SCOPED_TRACE(fmt::format("at most {} folders and {} viewers, {} users", bound.folders, bound.viewers, count));
      const std::vector<platform::PeerCredentials> viewers(users.begin(), users.begin() + count);
      testsupport::TempDir dir;
      const fs::path tree = dir / "tree";
      fs::create_directories(tree / "open/a/b");
      fs::create_directories(tree / "open/a/c/inner");
      fs::create_directories(tree / "closed");
      chmod((tree / "open/a/c").c_str(), 0700);
      chmod((tree / "closed").c_str(), 0700);
      const std::string t = tree.string();
      const FolderVisibility::WatchRoots roots{t};

      FolderVisibility visibility(bound.folders, bound.viewers);
      for (const Step& step : kSteps) {
        SCOPED_TRACE(step.what);
        visibility.beginPass();
        if (step.chmodFolder != nullptr) {
          ASSERT_EQ(chmod((tree / step.chmodFolder).c_str(), step.mode), 0);
          visibility.noteRecord(*EventRecord::make(EventRecord::kChanged, (tree / step.chmodFolder).string(), ""));
        }
        const std::string dest = *step.destPath ? (tree / step.destPath).string() : std::string();
        EventRecordRef record = EventRecord::make(step.action, (tree / step.path).string(), dest);
        visibility.noteRecord(*record);
        // Twice each, so that the answers just cached are the ones read.
        for (int round = 0; round < 2; ++round)
          for (const auto& credentials : viewers) {
            auto& viewer = visibility.viewerFor(credentials);
            EXPECT_EQ(shownAs(visibility.visibleForm(viewer, roots, record), record, t), step.seen)
                << "uid " << credentials.uid << ", round " << round;
          }
        EXPECT_LE(visibility.cachedFolders(), bound.folders);
      }
    }
}
