// The daemon with the real event device: what clients are told about names that
// cannot be written as text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "DaemonFixture.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// Pulls until a record for `last` arrives (or ten pulls pass); every record kept.
nlohmann::json pullUntil(Session& session, const std::string& name, const fs::path& last) {
  nlohmann::json records = nlohmann::json::array();
  for (int i = 0; i < 10; ++i) {
    auto answer = nlohmann::json::parse(session.call(nlohmann::json::array({"getEventsList:", name}).dump()));
    if (!answer.is_array()) continue;
    records.insert(records.end(), answer.begin(), answer.end());
    for (const auto& r : answer)
      if (r["path"] == last.string()) return records;
  }
  return records;
}

TEST(DaemonRealDevice, NamesWithoutTextAreNeverReportedAndMovesAcrossThemAreCreationsAndDeletions) {
  MirvaneRoot root;
  TempDir watched;
  Daemon daemon(root, Daemon::Device::fanotify);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
  Session filtered(root), everything(root);
  ASSERT_EQ(filtered.call(nlohmann::json::array({"registerClient:", "mine::" + watched.path().string()}).dump()),
            "true");
  ASSERT_EQ(everything.call(R"(["registerClient:", "all"])"), "true");

  const fs::path bad = watched / "bad\xff", good = watched / "good", worse = watched / "worse\xfe";
  writeFile(bad, "x");              // changes to a name without text: nothing
  fs::rename(bad, good);            // the creation of good
  fs::rename(good, worse);          // the deletion of good
  fs::remove(worse);                // nothing
  writeFile(watched / "done", "");  // the end of the sequence

  nlohmann::json mine = pullUntil(filtered, "mine", watched / "done");
  nlohmann::json expected = nlohmann::json::array({
      {{"action", 1}, {"path", good.string()}, {"destPath", ""}},
      {{"action", 2}, {"path", good.string()}, {"destPath", ""}},
      {{"action", 1}, {"path", (watched / "done").string()}, {"destPath", ""}},
  });
  // The file "done" may be reported once more for its content.
  nlohmann::json seen = nlohmann::json::array();
  for (const auto& r : mine)
    if (!(r["path"] == (watched / "done").string() && r["action"] == 3)) seen.push_back(r);
  EXPECT_EQ(seen, expected) << mine.dump(1);

  // A client without a folder sees the whole machine; every record it gets is whole.
  nlohmann::json all = pullUntil(everything, "all", watched / "done");
  for (const auto& r : all) {
    EXPECT_TRUE(r.contains("path") && r["path"].is_string() && r.contains("destPath")) << r;
    EXPECT_NE(r["path"].get<std::string>().rfind(bad.string(), 0), 0u) << r;
  }
}

}  // namespace

namespace {

// What a client concludes from the records of each name: whether it exists.
std::map<std::string, bool> finalStates(const nlohmann::json& records) {
  std::map<std::string, bool> exists;
  for (const auto& r : records) {
    const std::string path = r["path"];
    switch (r["action"].get<int>()) {
      case 1:
      case 3:
        exists[path] = true;
        break;
      case 2:
        exists[path] = false;
        break;
      case 4:
        exists[path] = false;
        exists[r["destPath"].get<std::string>()] = true;
        break;
    }
  }
  return exists;
}

// The real daemon with one client, "mine", watching one folder.
class DaemonRealDeviceClient : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
    client.emplace(root);
    ASSERT_EQ(client->call(nlohmann::json::array({"registerClient:", "mine::" + watched.path().string()}).dump()),
              "true");
  }
  MirvaneRoot root;
  TempDir watched;
  Daemon daemon{root, Daemon::Device::fanotify};
  std::optional<Session> client;
};

TEST_F(DaemonRealDeviceClient, TheRecordsOfEachNameEndInTheStateTheDiskHas) {
  // Changes the kernel merges into one unread event while other changes come
  // between them: a name moved away and back before it goes, and a hard link
  // removed and made again.
  const fs::path a = watched / "a", b = watched / "b", h1 = watched / "h1", h2 = watched / "h2";
  writeFile(h1, "x");
  fs::create_hard_link(h1, h2);
  for (int i = 0; i < 300; ++i) {
    writeFile(a, "content");
    fs::rename(a, b);
    fs::rename(b, a);
    fs::remove(a);
    fs::remove(h2);
    fs::create_hard_link(h1, h2);
  }
  writeFile(watched / "done", "");

  nlohmann::json records = pullUntil(*client, "mine", watched / "done");
  auto states = finalStates(records);
  ASSERT_TRUE(states.count((watched / "done").string())) << "the sequence did not arrive whole";
  for (const auto& [path, exists] : states) EXPECT_EQ(exists, fs::exists(path)) << path;
}

TEST_F(DaemonRealDeviceClient, ATruncationByPathIsAContentChange) {
  const fs::path file = watched / "file";
  writeFile(file, "some content");
  pullUntil(*client, "mine", file);
  // Linux reports a truncation without a writer as a write that is never closed.
  ASSERT_EQ(truncate(file.c_str(), 4), 0);
  nlohmann::json records = nlohmann::json::array();
  for (int i = 0; i < 10; ++i) {
    auto answer = nlohmann::json::parse(client->call(R"(["getEventsList:", "mine"])"));
    if (!answer.is_array()) continue;
    records.insert(records.end(), answer.begin(), answer.end());
    if (std::any_of(answer.begin(), answer.end(), [&](const auto& r) { return r["path"] == file.string(); })) break;
  }
  EXPECT_EQ(records, nlohmann::json::array({{{"action", 3}, {"path", file.string()}, {"destPath", ""}}}))
      << records.dump();
}

TEST(DaemonRealDevice, AChangeInsideAnUnseenFolderMovedRightAfterIsReportedWhereItHappened) {
  MirvaneRoot root;
  TempDir watched;
  constexpr int kFolders = 200;
  // Made before the daemon starts: its device has never heard of them.
  for (int i = 0; i < kFolders; ++i) fs::create_directory(watched / ("old" + std::to_string(i)));
  Daemon daemon(root, Daemon::Device::fanotify);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
  Session client(root);
  ASSERT_EQ(client.call(nlohmann::json::array({"registerClient:", "mine::" + watched.path().string()}).dump()), "true");
  for (int i = 0; i < kFolders; ++i) {
    writeFile(watched / ("old" + std::to_string(i)) / "f", "x");
    fs::rename(watched / ("old" + std::to_string(i)), watched / ("new" + std::to_string(i)));
  }
  writeFile(watched / "done", "");
  nlohmann::json records = pullUntil(client, "mine", watched / "done");
  int created = 0;
  for (const auto& r : records) {
    const std::string path = r["path"];
    if (r["action"] != 1 || !path.ends_with("/f")) continue;
    ++created;
    EXPECT_TRUE(path.starts_with((watched / "old").string())) << path;
  }
  EXPECT_EQ(created, kFolders) << records.dump(1);
}

}  // namespace
