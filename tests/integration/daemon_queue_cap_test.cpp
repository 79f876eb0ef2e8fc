// The cap on what the daemon holds for one client, with the real daemon and the
// replay device: a client that never pulls while records keep coming.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "DaemonFixture.h"
#include "KernelRecords.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// The process's peak resident memory, in bytes (0 when it cannot be read).
size_t peakResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPlainAllocator = false;  // freed memory is held back on purpose
#else
constexpr bool kPlainAllocator = true;
#endif

}  // namespace

TEST(DaemonQueueCap, AStalledClientIsCappedWhileTheOthersLoseNothing) {
  MirvaneRoot root;
  writeFile(root / "etc/mirvane/mirvaned.conf", "allow-uid = 0\nmax-queued-bytes = 256K\n");
  Daemon daemon(root);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
  Session stalled(root);
  Session busy(root);
  ASSERT_EQ(stalled.call(R"(["registerClient:", "stalled"])"), "true");
  ASSERT_EQ(busy.call(R"(["registerClient:", "busy::/busy"])"), "true");

  // Warm up, so that the peak below measures the flood, not the start.
  KernelBuffer warm;
  warm.record(FSE_CREATE_FILE, 1, {"/busy/warm"});
  ASSERT_TRUE(daemon.device()->send(warm.bytes()));
  ASSERT_EQ(nlohmann::json::parse(busy.call(R"(["getEventsList:", "busy"])")).size(), 1u);
  const size_t peakBefore = peakResidentBytes(daemon.process().pid());

  // 40,000 records of 1,000-byte paths: some 44 MB in the stalled client's queue
  // without a cap. One record in a thousand is the busy client's.
  //
  // The flood goes no faster than the fan-out takes it: after each buffer that holds
  // a busy record, that record is pulled before more is sent. What waits between the
  // read loop and the fan-out is bounded by no cap, and a busy machine that starves
  // the fan-out would let the whole flood wait there; paced so, it is a few buffers
  // at most, and the peak below measures the cap.
  const std::string filler(990, 'f');
  std::vector<std::string> busyPaths;
  std::vector<std::string> received;
  auto pullBusy = [&] {
    for (int pull = 0; pull < 40 && received.size() < busyPaths.size(); ++pull) {
      auto answer = nlohmann::json::parse(busy.call(R"(["getEventsList:", "busy"])"));
      ASSERT_FALSE(answer.is_object()) << answer.dump();
      if (answer.is_array())
        for (const auto& record : answer) received.push_back(record["path"].get<std::string>());
    }
  };
  KernelBuffer buffer;
  bool bufferHoldsBusy = false;
  auto sendBuffer = [&] {
    ASSERT_TRUE(daemon.device()->send(buffer.bytes()));
    buffer.clear();
    if (bufferHoldsBusy) pullBusy();
    bufferHoldsBusy = false;
  };
  for (int i = 0; i < 40000; ++i) {
    std::string path = i % 1000 == 999 ? "/busy/" + std::to_string(i) : "/flood/" + std::to_string(i) + filler;
    KernelBuffer one;
    one.record(FSE_CONTENT_MODIFIED, 1, {path});
    if (buffer.size() + one.size() > 131072) {
      sendBuffer();
      if (HasFatalFailure()) return;
    }
    buffer.raw(one.bytes());
    if (path.rfind("/busy/", 0) == 0) {
      busyPaths.push_back(path);
      bufferHoldsBusy = true;
    }
  }
  sendBuffer();
  if (HasFatalFailure()) return;
  EXPECT_EQ(received, busyPaths) << "the busy client loses nothing";

  // The fan-out may still be handing the flood's last batch to the stalled queue
  // after the busy client has its part. A marker that the busy client receives has
  // been taken in a batch; a second one, sent after that, can only be in a later
  // batch, so once it arrives the flood has reached every queue.
  for (const char* marker : {"/busy/end-1", "/busy/end-2"}) {
    KernelBuffer mark;
    mark.record(FSE_CREATE_FILE, 1, {marker});
    ASSERT_TRUE(daemon.device()->send(mark.bytes()));
    bool arrived = false;
    for (int pull = 0; pull < 10 && !arrived; ++pull) {
      auto answer = nlohmann::json::parse(busy.call(R"(["getEventsList:", "busy"])"));
      if (answer.is_array())
        for (const auto& record : answer) arrived = arrived || record["path"] == marker;
    }
    ASSERT_TRUE(arrived) << marker;
  }

  ASSERT_TRUE(
      daemon.waitForLog("Client stalled reached its cap of 262144 bytes of queued records; its records are "
                        "dropped until it pulls\n"))
      << daemon.log();
  EXPECT_EQ(countOf(daemon.log(), "reached its cap"), 1u) << "one line per client";
  if (kPlainAllocator) {
    // Well under the 44 MB the flood takes without a cap; the margin is for the
    // records that wait for the fan-out on a busy machine, which no cap bounds.
    const size_t growth = peakResidentBytes(daemon.process().pid()) - peakBefore;
    EXPECT_LT(growth, 30u * 1024 * 1024) << "the daemon's peak grew by " << growth << " bytes";
  }

  // The stalled client's next pull says that records were lost ...
  auto lost = nlohmann::json::parse(stalled.call(R"(["getEventsList:", "stalled"])"));
  ASSERT_TRUE(lost.is_object()) << lost.dump();
  EXPECT_NE(lost["error"].get<std::string>().find("event records were dropped"), std::string::npos) << lost.dump();
  EXPECT_NE(lost["error"].get<std::string>().find("rescan"), std::string::npos) << lost.dump();

  // ... and from then on its queue works as before.
  KernelBuffer after;
  after.record(FSE_CREATE_FILE, 1, {"/after"});
  ASSERT_TRUE(daemon.device()->send(after.bytes()));
  auto next = nlohmann::json::parse(stalled.call(R"(["getEventsList:", "stalled"])"));
  EXPECT_EQ(next, nlohmann::json::parse(R"([{"action": 1, "path": "/after", "destPath": ""}])"));
  EXPECT_EQ(countOf(daemon.log(), "reached its cap"), 1u);
}

TEST(DaemonQueueCap, WatchSaysRecordsWereDroppedAndGoesOn) {
  MirvaneRoot root;
  writeFile(root / "etc/mirvane/mirvaned.conf", "allow-uid = 0\nmax-queued-bytes = 16K\n");
  Daemon daemon(root);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
  ChildProcess::Options options;
  options.environment = root.environment();
  ChildProcess watch(MIRVANECTL_PATH, {"watch", "--allow-missing", "--name", "w", "--count", "1", "/w"}, options);
  ASSERT_TRUE(daemon.waitForLog("Client registered: w\n")) << daemon.log();
  watch.signal(SIGSTOP);  // a client that stops pulling

  KernelBuffer buffer;
  for (int i = 0; i < 1000; ++i) buffer.record(FSE_CREATE_FILE, 1, {"/w/" + std::to_string(i)});
  ASSERT_TRUE(daemon.device()->send(buffer.bytes()));
  ASSERT_TRUE(daemon.waitForLog("Client w reached its cap")) << daemon.log();
  watch.signal(SIGCONT);
  ASSERT_TRUE(waitFor([&] { return watch.standardError().find("event records were dropped") != std::string::npos; }))
      << watch.standardError();

  KernelBuffer after;
  after.record(FSE_CREATE_FILE, 1, {"/w/after"});
  ASSERT_TRUE(daemon.device()->send(after.bytes()));
  auto status = watch.wait(20s);
  ASSERT_TRUE(status.has_value()) << watch.standardError();
  EXPECT_EQ(*status, 0) << watch.standardError();
  auto printed = lines(watch.standardOutput());
  ASSERT_EQ(printed.size(), 1u) << watch.standardOutput();
  EXPECT_EQ(nlohmann::json::parse(printed[0]),
            nlohmann::json::parse(R"({"action": 1, "path": "/w/after", "destPath": ""})"));
}
