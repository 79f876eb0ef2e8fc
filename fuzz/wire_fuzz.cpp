// libFuzzer target: any bytes as one frame payload of the remote messaging. The
// decoder must refuse what is malformed with a reason, never crash, and what it
// accepts must encode again.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/remote/RemoteWire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> payload(data, data + size);
  platform::wire::Message message;
  std::string error;
  if (!platform::wire::decodeMessage(payload.data(), payload.size(), message, error)) {
    if (error.empty()) __builtin_trap();  // a refusal always says why
    return 0;
  }
  std::vector<uint8_t> frame;
  switch (message.kind) {
    case platform::wire::MessageKind::Request:
      platform::wire::encodeRequest(frame, message.id, message.target, message.selector, message.arguments);
      break;
    case platform::wire::MessageKind::Answer:
      platform::wire::encodeAnswer(frame, message.id, message.value);
      break;
    case platform::wire::MessageKind::Raised:
      platform::wire::encodeRaised(frame, message.id, message.reason);
      break;
    default:
      break;
  }
  return 0;
}
