// A pull's answer as it crosses the socket, against the answer the general path
// makes of the same records: each record a dictionary value, the list encoded as
// any answer is. The daemon writes its records straight from the queue into the
// frame; a peer must not be able to tell.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DaemonFixture.h"
#include "EventsQueue.h"
#include "KernelRecords.h"
#include "RawClient.h"
#include "platform/linux/remote/RemoteWire.h"

using namespace testsupport;
using namespace std::chrono_literals;
using platform::Value;
namespace wire = platform::wire;

namespace {

struct Sent {
  uint32_t type;
  std::string path, destPath;
};

// A record as the general path makes it: a dictionary of its keys.
Value recordValue(const Sent& sent) {
  Value record = Value::object();
  record["action"] = sent.type == FSE_RENAME ? 4 : sent.type == FSE_CREATE_FILE ? 1 : 3;
  record["path"] = sent.path;
  record["destPath"] = sent.destPath;
  return record;
}

std::vector<uint8_t> generalAnswer(uint64_t id, const std::vector<Sent>& records) {
  Value list = Value::array();
  for (const Sent& sent : records) list.push_back(recordValue(sent));
  std::vector<uint8_t> frame;
  wire::encodeAnswer(frame, id, list);
  return frame;
}

std::vector<uint8_t> generalAnswer(uint64_t id, const Value& value) {
  std::vector<uint8_t> frame;
  wire::encodeAnswer(frame, id, value);
  return frame;
}

// Feeds the records to the daemon's device in reads of at most 128 KiB.
void sendAll(Daemon& daemon, const std::vector<Sent>& records) {
  KernelBuffer buffer;
  for (const Sent& sent : records) {
    KernelBuffer one;
    if (sent.type == FSE_RENAME)
      one.record(FSE_RENAME, 1, {sent.path, sent.destPath});
    else
      one.record(sent.type, 1, {sent.path});
    if (buffer.size() + one.size() > 131072) {
      ASSERT_TRUE(daemon.device()->send(buffer.bytes()));
      buffer.clear();
    }
    buffer.raw(one.bytes());
  }
  if (buffer.size() > 0) {
    ASSERT_TRUE(daemon.device()->send(buffer.bytes()));
  }
}

// A connected, accepted peer with one registered client.
class Peer {
 public:
  Peer(const MirvaneRoot& root, const std::string& descriptor) : client_(root) {
    EXPECT_TRUE(client_.connected());
    client_.hello();
    auto verdict = client_.receive(5s);
    EXPECT_TRUE(verdict && verdict->kind == wire::MessageKind::Accepted);
    client_.request("registerClient:", {descriptor});
    auto registered = client_.receive(5s);
    EXPECT_TRUE(registered && registered->value == Value(true));
    name_ = descriptor.substr(0, descriptor.find("::"));
  }

  // Sends a pull; its answer frame, whole, and the id it answers.
  std::vector<uint8_t> pull(uint64_t& id, std::chrono::milliseconds timeout = 20s) {
    id = client_.request("getEventsList:", {name_});
    return client_.receiveFrame(timeout).value_or(std::vector<uint8_t>{});
  }

  // Pulls until a record with `path` arrived.
  void pullUntil(const std::string& path) {
    for (int attempt = 0; attempt < 200; ++attempt) {
      uint64_t id = 0;
      std::vector<uint8_t> frame = pull(id);
      ASSERT_FALSE(frame.empty());
      wire::Message message;
      std::string error;
      ASSERT_TRUE(wire::decodeMessage(frame.data() + wire::kFrameHeaderSize, frame.size() - wire::kFrameHeaderSize,
                                      message, error))
          << error;
      ASSERT_EQ(message.kind, wire::MessageKind::Answer) << message.reason;
      if (message.value.is_array())
        for (const Value& record : message.value)
          if (record.value("path", "") == path) return;
    }
    FAIL() << path << " never arrived";
  }

 private:
  RawClient client_;
  std::string name_;
};

// Sends the records, then waits until the fan-out has handed all of them to every
// queue. The watcher of the markers' folder receives the first marker once the
// fan-out took the batch that holds it, which holds the last record or follows it;
// the second marker can only be in a later batch, taken once that pass is done.
void deliver(Daemon& daemon, Peer& watcher, const std::vector<Sent>& records) {
  static int markers = 0;
  sendAll(daemon, records);
  for (int i = 0; i < 2; ++i) {
    const std::string marker = "/m/" + std::to_string(++markers);
    sendAll(daemon, {{FSE_CREATE_FILE, marker, ""}});
    watcher.pullUntil(marker);
  }
}

std::string hexAround(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + ", first difference at byte " +
         std::to_string(at);
}

}  // namespace

TEST(DaemonPullFrames, AnswersAreByteForByteThoseOfTheGeneralPath) {
  MirvaneRoot root;
  Daemon daemon(root);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
  Peer watcher(root, "watcher::/m");
  Peer client(root, "client::/t");

  // Empty: the pull waits its time and answers nothing.
  uint64_t id = 0;
  std::vector<uint8_t> frame = client.pull(id, 10s);
  EXPECT_EQ(frame, generalAnswer(id, Value())) << "empty";

  // Small: every encoding length a path takes (short, 31 and 32 bytes, past 255),
  // a move's two paths, text beyond ASCII.
  std::vector<Sent> small = {
      {FSE_CREATE_FILE, "/t/a", ""},
      {FSE_CONTENT_MODIFIED, "/t/" + std::string(28, 'x'), ""},
      {FSE_CONTENT_MODIFIED, "/t/" + std::string(29, 'y'), ""},
      {FSE_RENAME, "/t/old name", "/t/new name"},
      {FSE_CREATE_FILE, "/t/" + std::string(300, 'z'), ""},
      {FSE_CREATE_FILE, "/t/caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", ""},
  };
  deliver(daemon, watcher, small);
  frame = client.pull(id);
  std::vector<uint8_t> expected = generalAnswer(id, small);
  EXPECT_EQ(frame, expected) << "small: " << hexAround(frame, expected);

  // Capped: more than one answer carries. The first answer holds the oldest records
  // up to the bound, the next the rest, each as the general path writes it.
  std::vector<Sent> many;
  const std::string filler(1000, 'f');
  size_t firstPart = 0, charged = 0;
  for (int i = 0; charged <= EventsQueue::kMaxPullBytes + 4 * 1048; ++i) {
    many.push_back({FSE_CONTENT_MODIFIED, "/t/" + std::to_string(i) + filler, ""});
    charged += EventsQueue::kPullBytesPerRecord + many.back().path.size();
    if (charged <= EventsQueue::kMaxPullBytes) firstPart = many.size();
  }
  deliver(daemon, watcher, many);
  frame = client.pull(id);
  expected = generalAnswer(id, std::vector<Sent>(many.begin(), many.begin() + static_cast<std::ptrdiff_t>(firstPart)));
  EXPECT_EQ(frame, expected) << "capped, first answer: " << hexAround(frame, expected);
  frame = client.pull(id);
  expected = generalAnswer(id, std::vector<Sent>(many.begin() + static_cast<std::ptrdiff_t>(firstPart), many.end()));
  EXPECT_EQ(frame, expected) << "capped, second answer: " << hexAround(frame, expected);
}

TEST(DaemonPullFrames, ADroppedRecordsFailureIsTheGeneralPathsFailure) {
  MirvaneRoot root;
  writeFile(root / "etc/mirvane/mirvaned.conf", "allow-uid = 0\nmax-queued-bytes = 64K\n");
  Daemon daemon(root);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
  Peer watcher(root, "watcher::/m");
  Peer client(root, "client::/t");

  std::vector<Sent> flood;
  for (int i = 0; i < 200; ++i)
    flood.push_back({FSE_CREATE_FILE, "/t/" + std::to_string(i) + std::string(500, 'd'), ""});
  deliver(daemon, watcher, flood);
  uint64_t id = 0;
  std::vector<uint8_t> frame = client.pull(id);
  std::vector<uint8_t> expected;
  wire::encodeRaised(expected, id, EventsQueue::RecordsDropped(flood.size(), 64 * 1024).reason());
  EXPECT_EQ(frame, expected) << hexAround(frame, expected);

  // After the failure the queue answers records again, the same way.
  std::vector<Sent> after = {{FSE_CREATE_FILE, "/t/after", ""}};
  deliver(daemon, watcher, after);
  frame = client.pull(id);
  EXPECT_EQ(frame, generalAnswer(id, after));
}
