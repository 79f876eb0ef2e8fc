// libFuzzer target: any bytes as one frame payload of the remote messaging. The
// decoder must refuse what is malformed with a reason, never crash, and what it
// accepts must encode again.
//
// The wire has three readers: the whole decoding, and two scanners that read the
// hot shapes in place (a request as encodeRequest writes it, an answer's envelope).
// A scanner may decline a payload, which then goes to the whole decoding, but it
// must never accept one that the whole decoding reads otherwise or refuses: each
// payload gets one outcome whichever reader takes it.
//
// The clients read a pull's answer with a fourth, the record reader: on any bytes it
// either names a problem or reads records, and what it reads of an answer is what
// the whole decoding built, record for record.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/linux/remote/RemoteWire.h"
#include "tools/daemon-session/DaemonSession.h"

namespace {

namespace wire = platform::wire;

// Every record read, or none and a problem: never a crash, never a read past the bytes.
std::vector<mirvanetools::PulledRecord> readRecords(std::span<const uint8_t> bytes, bool& whole) {
  mirvanetools::RecordReader reader(bytes);
  std::vector<mirvanetools::PulledRecord> records;
  for (mirvanetools::PulledRecord record; reader.next(record);) records.push_back(record);
  whole = reader.problem().empty();
  if (whole && records.size() != reader.size()) __builtin_trap();
  return records;
}

bool sameText(const std::optional<std::string_view>& read, const platform::Value& record, const char* key) {
  auto it = record.find(key);
  if (!read) return it == record.end();
  return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == *read;
}

void checkRecordReader(std::span<const uint8_t> value, const platform::Value& built) {
  bool whole = false;
  auto records = readRecords(value, whole);
  if (!whole) return;
  if (!built.is_array() || built.size() != records.size()) __builtin_trap();
  for (std::size_t i = 0; i < records.size(); ++i) {
    const platform::Value& record = built[i];
    const std::size_t keys = 1 + (records[i].path ? 1 : 0) + (records[i].destPath ? 1 : 0);
    if (!record.is_object() || record.size() != keys) __builtin_trap();
    auto action = record.find("action");
    if (action == record.end() || !action->is_number_integer() || action->get<std::int64_t>() != records[i].action)
      __builtin_trap();
    if (!sameText(records[i].path, record, "path") || !sameText(records[i].destPath, record, "destPath"))
      __builtin_trap();
  }
}

void checkRequestScanner(const std::vector<uint8_t>& payload, bool whole, const wire::Message& wholeMessage) {
  wire::Message scanned;
  if (!wire::scanRequest(payload.data(), payload.size(), scanned)) return;
  if (!whole || wholeMessage.kind != wire::MessageKind::Request) __builtin_trap();
  if (scanned.id != wholeMessage.id || scanned.target != wholeMessage.target ||
      scanned.selector != wholeMessage.selector || scanned.arguments != wholeMessage.arguments)
    __builtin_trap();
}

void checkAnswerScanner(const std::vector<uint8_t>& payload, bool whole, const wire::Message& wholeMessage) {
  std::uint64_t id = 0;
  std::size_t valueAt = 0, valueSize = 0;
  const bool scanned = wire::scanAnswer(payload.data(), payload.size(), id, valueAt, valueSize);
  if (!scanned) return;
  if (!whole || wholeMessage.kind != wire::MessageKind::Answer || id != wholeMessage.id) __builtin_trap();
  if (valueAt + valueSize > payload.size()) __builtin_trap();
  checkRecordReader(std::span<const uint8_t>(payload).subspan(valueAt, valueSize), wholeMessage.value);

  // The caller that keeps an answer encoded reads the same value from its bytes.
  wire::Message kept;
  std::string error;
  if (!wire::decodeMessage(payload.data(), payload.size(), kept, error, [](std::uint64_t) { return true; }))
    __builtin_trap();
  const std::vector<uint8_t>* bytes = wire::encodedBytes(kept.value);
  if (kept.kind != wire::MessageKind::Answer || kept.id != id || !bytes) __builtin_trap();
  // An encoded value is spliced into a frame as it stands: the kept bytes, sent on,
  // must read as the value the whole decoding built.
  std::vector<uint8_t> frame;
  wire::encodeAnswer(frame, id, kept.value);
  wire::Message again;
  if (!wire::decodeWholeMessage(frame.data() + wire::kFrameHeaderSize, frame.size() - wire::kFrameHeaderSize, again,
                                error))
    __builtin_trap();
  if (again.value != wholeMessage.value) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> payload(data, data + size);
  wire::Message message;
  std::string error;
  const bool whole = wire::decodeWholeMessage(payload.data(), payload.size(), message, error);
  if (!whole && error.empty()) __builtin_trap();  // a refusal always says why
  bool readWhole = false;
  readRecords(payload, readWhole);
  checkRequestScanner(payload, whole, message);
  checkAnswerScanner(payload, whole, message);

  wire::Message decoded;
  std::string decodedError;
  if (wire::decodeMessage(payload.data(), payload.size(), decoded, decodedError) != whole) __builtin_trap();
  if (!whole) return 0;

  std::vector<uint8_t> frame;
  switch (message.kind) {
    case wire::MessageKind::Request:
      wire::encodeRequest(frame, message.id, message.target, message.selector, message.arguments);
      break;
    case wire::MessageKind::Answer:
      wire::encodeAnswer(frame, message.id, message.value);
      break;
    case wire::MessageKind::Raised:
      wire::encodeRaised(frame, message.id, message.reason);
      break;
    default:
      break;
  }
  return 0;
}
