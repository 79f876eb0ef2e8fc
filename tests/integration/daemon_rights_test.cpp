// The daemon's root rights against its callers, with the real daemon and real peers
// under a private MIRVANE_ROOT: who is accepted (an identity is a user id; a program
// path only narrows), and what an accepted peer that is not root reaches through the
// daemon (the installed bundle's replacement, nothing of anyone else's). Attackers
// run as user nobody (65534), or 65533 where a second user is needed.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "DaemonFixture.h"
#include "platform/linux/remote/RemoteWire.h"

using namespace testsupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr uid_t kNobody = 65534;
constexpr uid_t kOwner = 4242;  // the installed bundle's owner: neither root nor the caller
constexpr gid_t kOwnerGroup = 4343;

std::string self() { return fs::read_symlink("/proc/self/exe").string(); }

std::string socketPath(const MirvaneRoot& root) {
  return (root / "var/run/mirvane/com.quorvel.mirvane.daemon").string();
}

int connectTo(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  return fd;
}

bool sendAll(int fd, const std::vector<std::uint8_t>& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool readExactly(int fd, std::uint8_t* data, size_t size) {
  for (size_t done = 0; done < size;) {
    ssize_t n = read(fd, data + done, size - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool receive(int fd, platform::wire::Message& message) {
  std::uint8_t header[platform::wire::kFrameHeaderSize];
  if (!readExactly(fd, header, sizeof header)) return false;
  std::vector<std::uint8_t> payload(platform::wire::readFrameLength(header));
  std::string error;
  return readExactly(fd, payload.data(), payload.size()) &&
         platform::wire::decodeMessage(payload.data(), payload.size(), message, error);
}

// Speaks the service's protocol on a connected socket, as any program could: the
// greeting, then each call of `calls` (a JSON array of [selector, argument, ...]).
// Prints "verdict: accepted|refused|closed", one "answer: <json>" per call
// ({"error": reason} for a raised failure), then "done".
void speak(int fd, const json& calls) {
  std::vector<std::uint8_t> frame;
  platform::wire::encodeHello(frame);
  platform::wire::Message message;
  if (!sendAll(fd, frame) || !receive(fd, message)) {
    std::printf("verdict: closed\ndone\n");
    return;
  }
  bool accepted = message.kind == platform::wire::MessageKind::Accepted;
  std::printf("verdict: %s\n", accepted ? "accepted" : "refused");
  std::uint64_t id = 1;
  for (const json& call : accepted ? calls : json::array()) {
    std::vector<platform::Value> arguments(call.begin() + 1, call.end());
    frame.clear();
    platform::wire::encodeRequest(frame, id, 0, call[0].get<std::string>(), arguments);
    if (!sendAll(fd, frame) || !receive(fd, message)) break;
    json answer = message.kind == platform::wire::MessageKind::Raised ? json{{"error", message.reason}} : message.value;
    std::printf("answer: %s\n", answer.dump().c_str());
    ++id;
  }
  std::printf("done\n");
  std::fflush(stdout);
}

std::string realProgram(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

// A root-owned tree and file that an attacker aims at.
struct Victim {
  TempDir dir;
  fs::path tree = dir / "tree";
  fs::path file = dir / "precious";
  std::map<std::string, std::string> before;
  Victim() {
    fs::create_directories(tree / "sub");
    writeFile(tree / "a", "root's a");
    writeFile(tree / "sub/b", "root's b");
    writeFile(file, "root's precious");
    before = describeTree(dir.path(), true);
  }
  bool untouched() const { return describeTree(dir.path(), true) == before; }
  json calls() const {
    return json::array({json::array({"recursiveChown:uid:gid:", tree.string(), kNobody, kNobody}),
                        json::array({"updateClient:newBundle:oldBundle:", file.string(), (tree / "sub").string(),
                                     (tree / "a").string()})});
  }
};

ChildProcess::Options asUser(const MirvaneRoot& root, uid_t uid) {
  ChildProcess::Options options;
  options.environment = root.environment();
  options.runAsUser = uid;
  options.runAsGroup = uid;
  return options;
}

// The preloaded library's attack: `program` runs as `uid` with the library, which
// connects before main and hands the socket to a helper child that makes `calls`.
std::string preloadAttack(const MirvaneRoot& root, uid_t uid, const std::string& program, const json& calls) {
  ChildProcess::Options options = asUser(root, uid);
  options.environment["LD_PRELOAD"] = ATTACK_PRELOAD_PATH;
  options.environment["MIRVANE_ATTACK_SOCKET"] = socketPath(root);
  options.environment["MIRVANE_ATTACK_HELPER"] = self();
  options.environment["MIRVANE_ATTACK_CALLS"] = calls.dump();
  ChildProcess attacker(program, {"20"}, options);
  waitFor([&] { return attacker.standardOutput().find("done\n") != std::string::npos; }, 20s);
  return attacker.standardOutput() + attacker.standardError();
}

// Connects as `uid`, then execs `program`, while a child of the connecting process
// speaks on the socket once the exec has happened.
std::string execAfterConnectAttack(const MirvaneRoot& root, uid_t uid, const std::string& program, const json& calls) {
  ChildProcess::Options options = asUser(root, uid);
  options.environment["MIRVANE_ATTACK_SOCKET"] = socketPath(root);
  options.environment["MIRVANE_ATTACK_EXEC"] = program;
  options.environment["MIRVANE_ATTACK_CALLS"] = calls.dump();
  ChildProcess attacker(
      self(), {"--gtest_also_run_disabled_tests", "--gtest_filter=AttackHelper.DISABLED_ConnectThenExec"}, options);
  waitFor([&] { return attacker.standardOutput().find("done\n") != std::string::npos; }, 20s);
  return attacker.standardOutput() + attacker.standardError();
}

void chownTree(const fs::path& root, uid_t uid, gid_t gid) {
  lchown(root.c_str(), uid, gid);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    lchown(it->path().c_str(), uid, gid);
}

std::set<std::pair<uid_t, gid_t>> ownersIn(const fs::path& root) {
  std::set<std::pair<uid_t, gid_t>> result;
  struct stat st;
  if (lstat(root.c_str(), &st) == 0) result.insert({st.st_uid, st.st_gid});
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    if (lstat(it->path().c_str(), &st) == 0) result.insert({st.st_uid, st.st_gid});
  return result;
}

}  // namespace

// ---- helpers that run in attacker processes ----

TEST(AttackHelper, DISABLED_SpeakOnInheritedSocket) {
  const char* fd = getenv("MIRVANE_ATTACK_FD");
  const char* calls = getenv("MIRVANE_ATTACK_CALLS");
  if (fd == nullptr || calls == nullptr) GTEST_SKIP();
  speak(std::atoi(fd), json::parse(calls));
}

TEST(AttackHelper, DISABLED_ConnectThenExec) {
  const char* path = getenv("MIRVANE_ATTACK_SOCKET");
  const char* program = getenv("MIRVANE_ATTACK_EXEC");
  const char* calls = getenv("MIRVANE_ATTACK_CALLS");
  if (path == nullptr || program == nullptr || calls == nullptr) GTEST_SKIP();
  int fd = connectTo(path);
  ASSERT_GE(fd, 0) << strerror(errno);
  std::fflush(stdout);
  pid_t connected = getpid();
  if (fork() == 0) {
    // Speak only once the process that connected runs the other program.
    std::string want = realProgram(program);
    std::string exe = fmt::format("/proc/{}/exe", connected);
    std::error_code unreadable;
    waitFor([&] { return fs::read_symlink(exe, unreadable).string() == want; }, 5s);
    speak(fd, json::parse(calls));
    _exit(0);
  }
  execl(program, program, "20", static_cast<char*>(nullptr));
  _exit(127);
}

// ---- B1, B2: the peer check ----

TEST(DaemonRights, AnExecutableRuleAloneAdmitsNobodyButRoot) {
  MirvaneRoot root;
  const std::string sleepProgram = realProgram("/bin/sleep");
  writeFile(root / "etc/mirvane/mirvaned.conf",
            "allow-executable = " + sleepProgram + "\nallow-executable = " + std::string(MIRVANECTL_PATH) + "\n");
  Daemon daemon(root);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
  EXPECT_NE(daemon.log().find("allow-executable lines only narrow allow-uid lines"), std::string::npos) << daemon.log();
  Victim victim;

  // The allowed program, run by another user with a preloaded library that connects
  // and hands the socket to a child.
  std::string preloaded = preloadAttack(root, kNobody, sleepProgram, victim.calls());
  EXPECT_NE(preloaded.find("verdict: refused"), std::string::npos) << preloaded;
  EXPECT_EQ(preloaded.find("verdict: accepted"), std::string::npos) << preloaded;

  // Connected first, then exec'd the allowed program: the hello comes only after the
  // exec, so the peer is looked at while it runs the allowed program.
  std::string execed = execAfterConnectAttack(root, kNobody, sleepProgram, victim.calls());
  EXPECT_NE(execed.find("verdict: refused"), std::string::npos) << execed;
  EXPECT_EQ(execed.find("verdict: accepted"), std::string::npos) << execed;

  // The allowed program itself, run by another user.
  Session nobody(root, kNobody);
  nobody.send(nlohmann::json::array({"recursiveChown:uid:gid:", victim.tree.string(), kNobody, kNobody}).dump());
  auto status = nobody.finish();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 2) << nobody.process().standardError();

  EXPECT_TRUE(victim.untouched());
  // Root is accepted whatever the file says.
  Session rootSession(root);
  EXPECT_EQ(rootSession.call(R"(["daemonIsAlive"])"), "true");
}

TEST(DaemonRights, AnExecutableNarrowsAUserRule) {
  MirvaneRoot root;
  const std::string sleepProgram = realProgram("/bin/sleep");
  writeFile(root / "etc/mirvane/mirvaned.conf",
            "allow-uid = 65534\nallow-executable = " + std::string(MIRVANECTL_PATH) + "\n");
  Daemon daemon(root);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();

  // The allowed user running the allowed program.
  Session nobody(root, kNobody);
  EXPECT_EQ(nobody.call(R"(["daemonIsAlive"])"), "true");
  // The allowed user running another program.
  Victim victim;
  std::string other = preloadAttack(root, kNobody, sleepProgram, victim.calls());
  EXPECT_NE(other.find("verdict: refused"), std::string::npos) << other;
  // Another user running the allowed program.
  Session stranger(root, 65533);
  stranger.send(R"(["daemonIsAlive"])");
  auto status = stranger.finish();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 2);
  // Root, not named at all.
  Session rootSession(root);
  EXPECT_EQ(rootSession.call(R"(["daemonIsAlive"])"), "true");
  EXPECT_TRUE(victim.untouched());
}

// ---- B3: what an accepted peer that is not root reaches ----

TEST(DaemonRights, AnAcceptedUserReachesOnlyTheBundleReplacement) {
  MirvaneRoot root;
  TempDir base;
  const fs::path apps = base / "Applications";
  const fs::path installed = apps / "Mirvane.app";
  const fs::path downloads = base / "Downloads";
  const fs::path newBundle = downloads / "Mirvane.app";
  const fs::path marker = downloads / "update-request";
  const fs::path sneaky = downloads / "Sneaky.app";
  const fs::path mine = downloads / "mine";
  const fs::path rootTree = base / "rootowned";
  const fs::path rootFile = base / "rootfile";
  const fs::path rootBundle = base / "RootNew.app";

  fs::create_directories(installed / "Contents/MacOS");
  writeFile(installed / "Contents/Info.plist", "old");
  writeFile(installed / "Contents/MacOS/Mirvane", "old binary");
  chownTree(installed, kOwner, kOwnerGroup);

  fs::create_directories(newBundle / "Contents/MacOS");
  fs::create_directories(newBundle / "Contents/Resources");
  writeFile(newBundle / "Contents/Info.plist", "new");
  writeFile(newBundle / "Contents/MacOS/Mirvane", "new binary");
  fs::create_symlink(rootFile, newBundle / "Contents/Resources/toRootFile");
  writeFile(marker, "request");
  fs::create_directories(sneaky / "Contents");
  writeFile(sneaky / "Contents/Info.plist", "sneaky");
  fs::create_directories(mine / "sub");
  writeFile(mine / "x", "mine");
  chownTree(downloads, kNobody, kNobody);
  chmod((newBundle / "Contents/MacOS/Mirvane").c_str(), 04755);  // after the change of owner, which clears it
  // What a rename by the caller could bring into its own folders: root's files.
  writeFile(sneaky / "Contents/secret", "root's secret");
  chmod((sneaky / "Contents/secret").c_str(), 0600);
  writeFile(mine / "rootinside", "root's");

  fs::create_directories(rootTree / "sub");
  writeFile(rootTree / "a", "root's a");
  writeFile(rootTree / "sub/b", "root's b");
  writeFile(rootFile, "root's file");
  fs::create_directories(rootBundle / "Contents");
  writeFile(rootBundle / "Contents/Info.plist", "root's bundle");

  writeFile(
      root / "etc/mirvane/mirvaned.conf",
      "allow-uid = 65534\n# written by the sync application's installer\nallow-bundle = " + installed.string() + "\n");
  Daemon daemon(root);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
  Session nobody(root, kNobody);
  auto call = [&](const json& line) { return json::parse(nobody.call(line.dump())); };
  auto refusedWith = [](const json& answer, const std::string& text) {
    return answer.is_object() && answer.contains("error") &&
           answer["error"].get<std::string>().find(text) != std::string::npos;
  };
  const auto installedBefore = describeTree(installed, true);
  const auto rootTreeBefore = describeTree(rootTree, true);
  const auto rootBundleBefore = describeTree(rootBundle, true);

  // The update aimed at a root-owned folder and file: not a bundle it may replace.
  json answer = call({"updateClient:newBundle:oldBundle:", rootFile.string(), rootBundle.string(), rootTree.string()});
  EXPECT_TRUE(refusedWith(answer, "is not a bundle this daemon replaces for uid 65534")) << answer;
  // The installed bundle with root's bundle as the new one and root's file as `client`:
  // the copy refuses root's entries, the installed bundle comes back, root's file stays.
  answer = call({"updateClient:newBundle:oldBundle:", rootFile.string(), rootBundle.string(), installed.string()});
  EXPECT_EQ(answer, true);
  EXPECT_EQ(describeTree(installed, true), installedBefore);
  // A bundle of the caller's holding an entry of root's: not copied either.
  answer = call({"updateClient:newBundle:oldBundle:", (rootTree / "a").string(), sneaky.string(), installed.string()});
  EXPECT_EQ(answer, true);
  EXPECT_EQ(describeTree(installed, true), installedBefore);
  EXPECT_FALSE(fs::exists(sneaky)) << "the caller's own bundle is removed with its rights";

  // The ownership change aimed at root's tree: with the caller's ids nothing changes,
  // with ids that are neither the caller's nor the bundle owner's it is refused.
  EXPECT_EQ(call({"recursiveChown:uid:gid:", rootTree.string(), kNobody, kNobody}), nullptr);
  answer = call({"recursiveChown:uid:gid:", rootTree.string(), 0, 0});
  EXPECT_TRUE(refusedWith(answer, "uid 0 is neither the caller's")) << answer;
  answer = call({"recursiveChown:uid:gid:", mine.string(), 1234, kNobody});
  EXPECT_TRUE(refusedWith(answer, "uid 1234")) << answer;
  // The caller's own tree goes to the installed bundle's owner; root's file in it does not.
  EXPECT_EQ(call({"recursiveChown:uid:gid:", mine.string(), kOwner, kOwnerGroup}), nullptr);
  struct stat st {};
  ASSERT_EQ(lstat((mine / "x").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOwner);
  ASSERT_EQ(lstat((mine / "rootinside").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  EXPECT_EQ(describeTree(rootTree, true), rootTreeBefore);
  EXPECT_EQ(describeTree(rootBundle, true), rootBundleBefore);
  EXPECT_EQ(readFile(rootFile), "root's file");

  // What the feature needs: the installed bundle replaced by the caller's.
  EXPECT_EQ(call({"updateClient:newBundle:oldBundle:", marker.string(), newBundle.string(), installed.string()}), true);
  EXPECT_EQ(readFile(installed / "Contents/Info.plist"), "new");
  EXPECT_EQ(readFile(installed / "Contents/MacOS/Mirvane"), "new binary");
  EXPECT_EQ(ownersIn(installed), (std::set<std::pair<uid_t, gid_t>>{{kOwner, kOwnerGroup}}));
  ASSERT_EQ(lstat((installed / "Contents/MacOS/Mirvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "the caller's set-user-id bit must not survive the change of owner";
  EXPECT_TRUE(fs::is_symlink(installed / "Contents/Resources/toRootFile"));
  EXPECT_FALSE(fs::exists(newBundle));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(root / "var/run/mirvane/Mirvane.old"));
  EXPECT_EQ(readFile(rootFile), "root's file");
  EXPECT_NE(daemon.log().find("Refused call updateClient:newBundle:oldBundle:"), std::string::npos) << daemon.log();
}
