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
    // A MessagePack header holds the element count and comes before the elements, so exactly that
    // many values must follow it.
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
    // Booleans and floating-point numbers would land here too and be written as null, so the
    // values compared below hold none.
    out.null();
  }
}

}  // namespace

TEST(RemoteWire, StraightAnswersAreTheBytesOfTheValueTheySpell) {
  Value manyRecords = Value::array();
  // 70000 records exceed 65535, the most a 16-bit array header can count, which forces the 32-bit
  // form.
  for (int i = 0; i < 70000; ++i) manyRecords.push_back({{"action", i % 4 + 1}, {"path", "/p" + std::to_string(i)}});
  Value wideMap = Value::object();
  // Twenty keys exceed the 15 that fit in a one-byte map header.
  for (int i = 0; i < 20; ++i) wideMap["k" + std::to_string(i)] = i;
  // Lengths and integers sit on both sides of each change of encoding: a 31-byte string has a
  // one-byte header, 32 needs a separate length byte; -32 fits in one byte, -33 does not.
  const std::vector<Value> values = {
      Value::array(),
      Value::parse(R"([{"action": 1, "destPath": "", "path": "/a"}, {"action": 4, "path": "/b"}])"),
      Value::array({std::string(31, 'a'), std::string(32, 'b'), std::string(255, 'c'), std::string(256, 'd'),
                    std::string(65535, 'e'), std::string(65536, 'f'), "é/ü/漢字"}),
      Value::array({0, 1, 127, 128, 255, 256, 65535, 65536, 4294967295LL, 4294967296LL, -1, -32, -33, -128, -129,
                    -32768, -32769, -2147483648LL, -2147483649LL, INT64_MIN, INT64_MAX}),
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
  // C3 opens a two-byte UTF-8 sequence, but 28 is "(" and cannot continue it.
  straight.string("/bad\xC3\x28");
  Value repaired = Value::array({"/bad\xC3\x28"});
  // Only the Value is repaired by hand; equal bytes therefore show that the straight writer
  // repairs its own text.
  wire::repairUtf8(repaired);
  std::vector<uint8_t> expected, got;
  wire::encodeAnswer(expected, 1, repaired);
  wire::encodeAnswer(got, 1, straight.take());
  EXPECT_EQ(got, expected);
}
