#pragma once
// The wire format of the remote-object messaging, as plain functions on bytes so
// that tests and fuzz targets can drive it without sockets.
//
// A frame is a 4-byte little-endian payload length followed by that many bytes of
// MessagePack. Every payload is a map with a "type" string:
//
//   {"type": "hello", "version": 1}                          client -> service, first frame
//   {"type": "accepted"}  |  {"type": "refused"}              service -> client, answer to hello
//   {"type": "request", "id": u64, "target": u64, "selector": str, "arguments": [values]}
//   {"type": "answer",  "id": u64, "value": value}
//   {"type": "raised",  "id": u64, "reason": str}
//
// Requests and answers flow both ways once a connection is accepted. Target 0 is the
// root object of the side that receives the request. An object reference is a
// MessagePack extension value of type 1 holding the 8-byte little-endian id under
// which the SENDER of the frame exports the object.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Foundation/NSEncodedValue.h"
#include "platform/Foundation/NSObject.h"

namespace platform::wire {

inline constexpr std::size_t kFrameHeaderSize = 4;
// Larger frames end the connection: no legitimate value comes near this, and a
// reader must not be made to allocate whatever a peer claims.
inline constexpr std::size_t kMaxFrameSize = 64u * 1024 * 1024;
// Answers queued for a peer that does not read them; past this the connection ends.
inline constexpr std::size_t kMaxQueuedOutput = 2 * kMaxFrameSize;
// Until a peer is accepted, a frame larger than a greeting ends its connection at
// the header: an unknown peer gets to make the other side hold a few hundred bytes.
inline constexpr std::size_t kMaxGreetingFrameSize = 256;
// Nesting of lists and dictionaries in one payload; bounds the decoder's recursion.
inline constexpr std::size_t kMaxValueDepth = 100;
// What decoding a payload may build is bounded by the payload's size, not by what
// its headers claim: each list or dictionary costs kContainerCost and every other
// value 1, against a budget of the payload's size plus kValueBudgetSlack. A built
// container takes tens of bytes of memory for one byte of MessagePack; ordinary
// messages (records take 27 bytes at the least, for a cost of 14) stay far inside.
inline constexpr std::size_t kContainerCost = 8;
inline constexpr std::size_t kValueBudgetSlack = 64;
inline constexpr std::uint8_t kObjectReferenceSubtype = 1;
// Marks a value that EncodedValueWriter spelled in MessagePack already. Never sent
// as a binary value: the decoder refuses every binary but an object reference.
inline constexpr std::uint8_t kEncodedValueSubtype = 0x7f;
inline constexpr std::uint64_t kProtocolVersion = 1;

enum class MessageKind { Hello, Accepted, Refused, Request, Answer, Raised };

struct Message {
  MessageKind kind = MessageKind::Hello;
  std::uint64_t id = 0;
  std::uint64_t target = 0;
  std::uint64_t version = 0;
  std::string selector;
  std::vector<Value> arguments;
  Value value;
  std::string reason;
};

// Decodes one payload (without its length header). On failure returns false and
// sets `error` to a short reason fit for a log line. A request in the exact shape
// encodeRequest writes, with string or null arguments, is read by scanRequest; any
// other payload is built whole first (decodeWholeMessage). Both give one outcome.
bool decodeMessage(const std::uint8_t* data, std::size_t size, Message& out, std::string& error);
bool scanRequest(const std::uint8_t* data, std::size_t size, Message& out);
bool decodeWholeMessage(const std::uint8_t* data, std::size_t size, Message& out, std::string& error);

// The same, except that an answer whose id `keepEncoded` names keeps its value in
// MessagePack (see encodedBytes), checked by the same rules as a decoded value but
// not built: for a caller that reads large answers straight from their bytes.
bool decodeMessage(const std::uint8_t* data, std::size_t size, Message& out, std::string& error,
                   const std::function<bool(std::uint64_t id)>& keepEncoded);

// An answer read in place: its id, and where its value's bytes lie in `data`
// (checked by the rules of a message's values, not built). false for any other
// payload, which decodeMessage reads.
bool scanAnswer(const std::uint8_t* data, std::size_t size, std::uint64_t& id, std::size_t& valueAt,
                std::size_t& valueSize);

// Each encoder appends one whole frame (header included) to `frame`.
void encodeHello(std::vector<std::uint8_t>& frame);
void encodeVerdict(std::vector<std::uint8_t>& frame, bool accepted);
void encodeRequest(std::vector<std::uint8_t>& frame, std::uint64_t id, std::uint64_t target, std::string_view selector,
                   const std::vector<Value>& arguments);
void encodeAnswer(std::vector<std::uint8_t>& frame, std::uint64_t id, const Value& value);
// An answer whose value `writeValue` spells into the frame itself, as the same value
// made first and encoded would be (NSEncodedValue.h): for large answers of a fixed
// shape, written without an intermediate copy.
void encodeAnswer(std::vector<std::uint8_t>& frame, std::uint64_t id, const ValueSpeller& writeValue);
void encodeRaised(std::vector<std::uint8_t>& frame, std::uint64_t id, std::string_view reason);

// Payload length announced by a complete header at `data`.
std::uint32_t readFrameLength(const std::uint8_t* data);

Value objectReference(std::uint64_t objectId);
// The object id of a reference value; false when `value` is not one.
bool objectIdFromReference(const Value& value, std::uint64_t& objectId);

// A value is sent only with valid UTF-8 strings (the receiver refuses others).
// Returns true when `value` had to be repaired: every invalid sequence in its
// strings and keys becomes U+FFFD.
bool repairUtf8(Value& value);
std::string repairedUtf8(std::string_view text);

}  // namespace platform::wire
