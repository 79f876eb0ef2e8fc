#pragma once
// Answers written straight in the wire encoding, and read back from it.
//
// A pull of event records can carry tens of thousands of records; building a
// dictionary value for each only to encode it again costs more than the whole
// answer is worth. The daemon spells such answers in MessagePack as it makes them,
// and a client can take an answer's bytes unbuilt (NSConnection's
// callForEncodedAnswer) and read them with decodeValue, or scan them itself.
// Everything else travels as ordinary values.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Foundation/NSObject.h"

namespace platform::wire {

// A value written straight in MessagePack by the code that produces it: for large
// answers of a fixed shape (lists of event records), which would otherwise cost a
// dictionary value per element. The result of `take()` travels as an answer
// exactly like the value it spells; it is meant for that and nothing else (it is
// not a list or a dictionary to the code that holds it). Strings that are not
// valid UTF-8 are written repaired, as a value's would be.
class EncodedValueWriter {
 public:
  EncodedValueWriter() = default;
  // Writes at the end of `into` instead, which the caller owns and must keep until
  // the writer is done: for a value spelled straight into an answer's frame. Such a
  // writer has nothing to take.
  explicit EncodedValueWriter(std::vector<std::uint8_t>& into) : bytes_(&into) {}
  EncodedValueWriter(const EncodedValueWriter&) = delete;
  EncodedValueWriter& operator=(const EncodedValueWriter&) = delete;

  void reserve(std::size_t bytes) { bytes_->reserve(bytes_->size() + bytes); }
  void array(std::size_t count);
  void map(std::size_t count);
  void string(std::string_view text);
  void integer(std::int64_t number);
  void null() { bytes_->push_back(0xc0); }
  Value take();

 private:
  std::vector<std::uint8_t> own_;
  std::vector<std::uint8_t>* bytes_ = &own_;
};

// Spells one value with a writer given to it.
using ValueSpeller = std::function<void(EncodedValueWriter&)>;

// The MessagePack bytes of a value made by EncodedValueWriter; nullptr for any other value.
const std::vector<std::uint8_t>* encodedBytes(const Value& value);

// Decodes one MessagePack value by the rules of a message's values.
bool decodeValue(const std::uint8_t* data, std::size_t size, Value& out, std::string& error);

}  // namespace platform::wire

namespace platform {
using wire::decodeValue;
using wire::encodedBytes;
using wire::EncodedValueWriter;
using wire::ValueSpeller;
}  // namespace platform
