// libFuzzer target: any bytes as one frame payload of the remote messaging. The
// decoder must refuse what is malformed with a reason, never crash, and what it
// accepts must encode again.
//
// The wire has three readers: the whole decoding, and two scanners that read the
// hot shapes in place (a request as encodeRequest writes it, an answer's envelope).
// A scanner may decline a payload, which then goes to the whole decoding, but it
// must never accept one that the whole decoding reads otherwise or refuses: each
// payload gets one outcome whichever reader takes it.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/remote/RemoteWire.h"

namespace {

namespace wire = platform::wire;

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
