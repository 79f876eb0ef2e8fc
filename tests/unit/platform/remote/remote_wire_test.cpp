// Answers written straight in MessagePack travel exactly like the values they spell.
#include <gtest/gtest.h>

#include "platform/linux/remote/RemoteWire.h"

using platform::Value;
namespace wire = platform::wire;

namespace {

// Writes `value` through the straight writer (lists, string-keyed maps, strings,
// integers, null: the shapes it offers).
void writeStraight(wire::EncodedValueWriter& out, const Value& value) {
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
    out.null();
  }
}

}  // namespace

TEST(RemoteWire, StraightAnswersAreTheBytesOfTheValueTheySpell) {
  Value manyRecords = Value::array();
  for (int i = 0; i < 70000; ++i) manyRecords.push_back({{"action", i % 4 + 1}, {"path", "/p" + std::to_string(i)}});
  Value wideMap = Value::object();
  for (int i = 0; i < 20; ++i) wideMap["k" + std::to_string(i)] = i;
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
    wire::encodeAnswer(expected, 7, value);
    wire::encodeAnswer(got, 7, straight.take());
    EXPECT_EQ(got, expected) << value.dump().substr(0, 200);
  }
}

TEST(RemoteWire, StraightAnswersRepairTextThatIsNotUtf8) {
  wire::EncodedValueWriter straight;
  straight.array(1);
  straight.string("/bad\xC3\x28");
  Value repaired = Value::array({"/bad\xC3\x28"});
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
  for (int i = 0; i < 5000; ++i) records.push_back({{"action", 1}, {"path", "/a"}, {"destPath", ""}});
  Value numbers = Value::array();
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

    std::vector<std::uint8_t> frame;
    wire::encodeAnswer(frame, 9, c.value);
    wire::Message message;
    EXPECT_EQ(wire::decodeMessage(frame.data() + wire::kFrameHeaderSize, frame.size() - wire::kFrameHeaderSize, message,
                                  error),
              c.accepted);
  }
}
