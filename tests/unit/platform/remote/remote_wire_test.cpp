// Answers written straight in MessagePack travel exactly like the values they spell.
#include <gtest/gtest.h>

#include "platform/linux/remote/RemoteWire.h"

using platform::Value;
namespace wire = platform::wire;

namespace {

// Writes `value` through the straight writer (lists, string-keyed maps, strings,
// integers, null: the shapes it offers).
void writeStraight(wire::EncodedValueWriter& out, const Value& value) {
  // A container's header carries its element count before its contents, so each array() or map()
  // call is followed by exactly that many elements or key and value pairs; a two-element list is
  // array(2) and then two recursive calls.
  if (value.is_array()) {
    out.array(value.size());
    for (const Value& element : value) writeStraight(out, element);
  } else if (value.is_object()) {
    out.map(value.size());
    for (const auto& [key, element] : value.items()) {
      out.string(key);
      writeStraight(out, element);
    }
  } else if (value.is_string()) {
    out.string(value.get_ref<const std::string&>());
  } else if (value.is_number_integer()) {
    out.integer(value.get<int64_t>());
  } else {
    // Anything not matched above ends up as null, booleans and fractions included, so the values
    // compared below must hold none of them.
    out.null();
  }
}

}  // namespace

TEST(RemoteWire, StraightAnswersAreTheBytesOfTheValueTheySpell) {
  Value manyRecords = Value::array();
  // 70000 records exceed the 65535 elements a 16-bit array count can hold, which forces the 32-bit
  // form. The action cycles through 1 to 4: i = 3 gives 4 and i = 4 gives 1 again.
  for (int i = 0; i < 70000; ++i) manyRecords.push_back({{"action", i % 4 + 1}, {"path", "/p" + std::to_string(i)}});
  Value wideMap = Value::object();
  // Twenty entries are more than the 15 a one-byte map header can count, so the longer header is
  // needed.
  for (int i = 0; i < 20; ++i) wideMap["k" + std::to_string(i)] = i;
  // Texts and numbers sit in pairs on both sides of the limits where MessagePack changes form: 31
  // and 32 bytes part the one-byte string header from the 8-bit length, 255 and 256 the 8-bit from
  // the 16-bit, 65535 and 65536 the 16-bit from the 32-bit. Integers do the same at 127/128 and
  // -32/-33, and onwards up to the 64-bit extremes.
  const std::vector<Value> values = {
      Value::array(),
      Value::parse(R"([{"action": 1, "destPath": "", "path": "/a"}, {"action": 4, "path": "/b"}])"),
      Value::array({std::string(31, 'a'), std::string(32, 'b'), std::string(255, 'c'), std::string(256, 'd'),
                    std::string(65535, 'e'), std::string(65536, 'f'), "é/ü/漢字"}),
      Value::array({0,   1,   127,  128,  255,    256,    65535,         65536,         4294967295LL, 4294967296LL, -1,
                    -32, -33, -128, -129, -32768, -32769, -2147483648LL, -2147483649LL, INT64_MIN,    INT64_MAX}),
      Value::array({nullptr, Value::array({Value::array()}), Value::object()}),
      manyRecords,
      wideMap,
  };
  for (const Value& value : values) {
    wire::EncodedValueWriter straight;
    writeStraight(straight, value);
    std::vector<uint8_t> expected, got;
    // Both answers carry the same id, so a difference between the frames can only come from how
    // the value was encoded.
    wire::encodeAnswer(expected, 7, value);
    wire::encodeAnswer(got, 7, straight.take());
    // The text is cut to 200 characters because a failure on the list of 70000 records would
    // otherwise print all of it.
    EXPECT_EQ(got, expected) << value.dump().substr(0, 200);
  }
}

TEST(RemoteWire, StraightAnswersRepairTextThatIsNotUtf8) {
  wire::EncodedValueWriter straight;
  straight.array(1);
  // 0xC3 opens a two-byte UTF-8 sequence, whose second byte must lie between 0x80 and 0xBF; 0x28
  // is an ordinary "(", so the sequence is broken.
  straight.string("/bad\xC3\x28");
  Value repaired = Value::array({"/bad\xC3\x28"});
  // Only the expected side is repaired by an explicit call. The straight side gets none, so equal
  // frames show that the same repair happens on its own way out.
  wire::repairUtf8(repaired);
  std::vector<uint8_t> expected, got;
  wire::encodeAnswer(expected, 1, repaired);
  wire::encodeAnswer(got, 1, straight.take());
  EXPECT_EQ(got, expected);
}

// What a payload may build is bounded by its size: a list of many empty containers
// is refused, while the densest ordinary payloads (records with the shortest texts,
// lists of small numbers) go through.
TEST(RemoteWire, DecodingIsBoundedByThePayloadsSize) {
  struct Case {
    const char* label;
    Value value;
    bool accepted;
  };
  Value records = Value::array();
  // Each record takes 27 bytes: 1 for the map, 7 + 1 for the action, 5 + 3 for the path and 9 + 1
  // for the empty destPath.
  for (int i = 0; i < 5000; ++i) records.push_back({{"action", 1}, {"path", "/a"}, {"destPath", ""}});
  Value numbers = Value::array();
  // Every number stays below 128 and so takes one byte, giving 100005 bytes with the array header.
  // The lists of empty containers have that same size and element count yet are refused, so a
  // bound that only counted values against bytes could not tell them apart.
  for (int i = 0; i < 100000; ++i) numbers.push_back(i % 100);
  Value emptyMaps = Value::array();
  for (int i = 0; i < 100000; ++i) emptyMaps.push_back(Value::object());
  Value emptyLists = Value::array();
  for (int i = 0; i < 100000; ++i) emptyLists.push_back(Value::array());
  const Case cases[] = {
      {"records with the shortest texts", records, true},
      {"small numbers", numbers, true},
      {"empty dictionaries", emptyMaps, false},
      {"empty lists", emptyLists, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::uint8_t> bytes = Value::to_msgpack(c.value);
    Value decoded;
    std::string error;
    EXPECT_EQ(wire::decodeValue(bytes.data(), bytes.size(), decoded, error), c.accepted) << error;
    if (c.accepted)
      EXPECT_EQ(decoded, c.value);
    else
      EXPECT_EQ(error, "the payload holds more values than its size allows");

    // The same value goes through a whole answer too, since the bound must also hold there.
    // decodeMessage expects the payload alone, hence the skipped frame header.
    std::vector<std::uint8_t> frame;
    wire::encodeAnswer(frame, 9, c.value);
    wire::Message message;
    EXPECT_EQ(wire::decodeMessage(frame.data() + wire::kFrameHeaderSize, frame.size() - wire::kFrameHeaderSize, message,
                                  error),
              c.accepted);
  }
}

namespace {

// A request's payload with its fields as given: the order, forms and values a test
// needs, whether or not they make a valid request.
std::vector<uint8_t> requestPayload(const Value& fields) {
  std::vector<uint8_t> bytes = Value::to_msgpack(fields);
  return bytes;
}

std::vector<uint8_t> encodedRequest(uint64_t id, uint64_t target, const std::string& selector,
                                    const std::vector<Value>& arguments) {
  std::vector<uint8_t> frame;
  wire::encodeRequest(frame, id, target, selector, arguments);
  // The frame header is dropped so that this helper, like requestPayload, returns the bare payload
  // that the scanner and both decoders take.
  frame.erase(frame.begin(), frame.begin() + wire::kFrameHeaderSize);
  return frame;
}

}  // namespace

// Requests are read by a scanner of their fixed shape; every payload, whichever way it
// is read, has the outcome of building it whole: the same message, or the same error.
TEST(RemoteWire, ScannedRequestsHaveTheOutcomeOfTheWholeDecoding) {
  // A row that is not scanned but valid is one the scanner declines and the whole decoding
  // accepts.
  struct Case {
    const char* label;
    std::vector<uint8_t> payload;
    bool scanned;  // taken by the scanner
    bool valid;    // a message at all
  };
  std::vector<uint8_t> pull = encodedRequest(41, 0, "getEventsList:", {"mirvanectl.12"});
  std::vector<uint8_t> truncated(pull.begin(), pull.end() - 1);
  std::vector<uint8_t> trailing = pull;
  // 0xc0 is a complete null in MessagePack, so this payload is refused for having something left
  // over, not for a malformed tail.
  trailing.push_back(0xc0);
  std::vector<uint8_t> notUtf8 = encodedRequest(1, 0, "getEventsList:", {"c\xC3\x28"});
  std::vector<uint8_t> lyingString = pull;
  // The argument has 13 characters, which puts its one-byte header 14 bytes from the end. It turns
  // from 0xad into 0xbf, while only 13 bytes follow it.
  lyingString[lyingString.size() - 14] = 0xbf;  // the argument's fixstr claims 31 bytes
  // The id follows {"type": "request", "id" (1 + 5 + 8 + 3 bytes).
  std::vector<uint8_t> signedId = pull;
  // Ids below 128 are a single byte equal to the number, so finding 41 here confirms the layout
  // before the edit; with other fields in front, the edit would hit the wrong byte.
  ASSERT_EQ(signedId[17], 41);
  signedId[17] = 0xd0;  // int8 41: a signed form, which only the whole decoding reads
  signedId.insert(signedId.begin() + 18, 41);
  // The scanned rows also cross encoding limits: 300 and 70000 characters need 16-bit and 32-bit
  // lengths, and sixteen arguments are one more than a one-byte array header can count.
  const Case cases[] = {
      {"a pull", pull, true, true},
      {"large id and target", encodedRequest(UINT64_MAX, 4294967296ULL, "getEventsList:", {"c"}), true, true},
      {"no argument", encodedRequest(2, 0, "daemonIsAlive", {}), true, true},
      {"string and null arguments",
       encodedRequest(3, 0, "updatePredicateWithPath:forEventQueue:recursive:", {"/a", "c", nullptr}), true, true},
      {"long texts", encodedRequest(4, 7, std::string(300, 's'), {std::string(70000, 'p')}), true, true},
      {"sixteen arguments", encodedRequest(5, 0, "s", std::vector<Value>(16, Value("a"))), true, true},
      {"a number argument", encodedRequest(6, 0, "recursiveChown:uid:gid:", {"/a", 501, 20}), false, true},
      {"a list argument", encodedRequest(7, 0, "s", {Value::array({"x"})}), false, true},
      {"an object reference", encodedRequest(8, 0, "s", {wire::objectReference(3)}), false, true},
      {"a signed id", signedId, false, true},
      {"keys in another order",
       requestPayload(Value::object(
           {{"arguments", Value::array({"c"})}, {"id", 1}, {"selector", "s"}, {"target", 0}, {"type", "request"}})),
       false, true},
      {"an answer", requestPayload(Value::object({{"type", "answer"}, {"id", 1}, {"value", nullptr}})), false, true},
      {"a negative target",
       requestPayload(Value::parse(R"({"type":"request","id":1,"target":-1,"selector":"s",)"
                                   R"("arguments":[]})")),
       false, false},
      {"cut short", truncated, false, false},
      {"a byte after it", trailing, false, false},
      {"an argument that is not UTF-8", notUtf8, false, false},
      {"a string longer than the payload", lyingString, false, false},
      {"empty", {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    wire::Message scannedMessage;
    EXPECT_EQ(wire::scanRequest(c.payload.data(), c.payload.size(), scannedMessage), c.scanned);
    wire::Message fast, whole;
    std::string fastError, wholeError;
    const bool fastOk = wire::decodeMessage(c.payload.data(), c.payload.size(), fast, fastError);
    const bool wholeOk = wire::decodeWholeMessage(c.payload.data(), c.payload.size(), whole, wholeError);
    // When the two outcomes differ, comparing the messages would mean nothing, so the test stops
    // here.
    ASSERT_EQ(fastOk, wholeOk) << fastError << " / " << wholeError;
    EXPECT_EQ(wholeOk, c.valid);
    EXPECT_EQ(fastError, wholeError);
    // A refused payload has no message to compare; its outcome and error text were checked above.
    if (!wholeOk) continue;
    EXPECT_EQ(fast.kind, whole.kind);
    EXPECT_EQ(fast.id, whole.id);
    EXPECT_EQ(fast.target, whole.target);
    EXPECT_EQ(fast.selector, whole.selector);
    EXPECT_EQ(fast.arguments, whole.arguments);
  }
}
