/*
 * Encodes and decodes the messages of a connection: each frame is a little-endian length followed
 * by one MessagePack map whose "type" entry tells what it is. Outgoing messages are written by
 * hand between beginFrame and endFrame, so several frames can be appended to one buffer. Incoming
 * payloads first try a scan that builds no document, and otherwise go through CheckedBuilder,
 * which enforces its limits while it builds. An answer's value may stay encoded inside a binary
 * Value with its own subtype, which encodedBytes recognises and putValue copies into a frame
 * unchanged. CheckedBuilder and ValueScanner must agree on strings, depth and references, since
 * either may judge a payload.
 */
#include "platform/linux/remote/RemoteWire.h"
#include "platform/Foundation/NSAssert.h"
#include "platform/linux/text/UTF8.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace platform::wire {

namespace {

// Builds the value like nlohmann's own DOM parser, but refuses what the wire must
// not carry before it is stored: nesting deeper than kMaxValueDepth (the binary
// reader recurses per level, so a hostile frame of nested lists would otherwise
// exhaust the stack), strings and keys that are not UTF-8, and binary values other
// than object references.
class CheckedBuilder {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Value>;
  // The false makes the DOM parser report parse errors by its result instead of throwing. A scalar
  // costs 1 and takes at least one byte on the wire, so scalars alone can never use up the budget.
  CheckedBuilder(Value& root, std::size_t payloadSize) : dom_(root, false), budget_(payloadSize + kValueBudgetSlack) {}

  bool null() { return spend(1) && dom_.null(); }
  bool boolean(bool v) { return spend(1) && dom_.boolean(v); }
  bool number_integer(Value::number_integer_t v) { return spend(1) && dom_.number_integer(v); }
  bool number_unsigned(Value::number_unsigned_t v) { return spend(1) && dom_.number_unsigned(v); }
  bool number_float(Value::number_float_t v, const Value::string_t& s) { return spend(1) && dom_.number_float(v, s); }
  // Each handler checks before it stores, and a false result makes sax_parse stop there and return
  // false.
  bool string(Value::string_t& v) {
    if (!isValidUTF8(v)) return refuse("a string is not valid UTF-8");
    return spend(1) && dom_.string(v);
  }
  bool binary(Value::binary_t& v) {
    // Exactly eight bytes, because that is what objectIdFromReference reads back. A plain
    // MessagePack binary has no subtype and is refused here too.
    if (!v.has_subtype() || v.subtype() != kObjectReferenceSubtype || v.size() != 8)
      return refuse("a binary value is not an object reference");
    return spend(1) && dom_.binary(v);
  }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  // A key costs nothing itself; the value that follows it is charged.
  bool key(Value::string_t& v) {
    if (!isValidUTF8(v)) return refuse("a dictionary key is not valid UTF-8");
    return dom_.key(v);
  }
  // Must undo what enter() counted, or siblings would add up as if nested: [[], []] reaches depth
  // 2, not 3.
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  // The library calls this for malformed or truncated input and for bytes left after the value. A
  // reason already set by refuse() is the more exact one and stays.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    if (error_.empty()) error_ = std::string("bad MessagePack: ") + e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Counts first, then compares: kMaxValueDepth containers inside one another pass and the next is
  // refused. The cost is per container, as an empty list is one byte on the wire but a whole Value
  // in memory.
  bool enter() {
    if (++depth_ > kMaxValueDepth) return refuse("values nested too deeply");
    return spend(kContainerCost);
  }
  // Compared before subtracting, since the unsigned budget would otherwise wrap round to a huge
  // one.
  bool spend(std::size_t cost) {
    if (cost > budget_) return refuse("the payload holds more values than its size allows");
    budget_ -= cost;
    return true;
  }
  bool refuse(const char* reason) {
    error_ = reason;
    return false;
  }

  // Keeps a reference to the root given to the constructor, which must therefore outlive the
  // builder.
  Dom dom_;
  std::size_t budget_;
  std::size_t depth_ = 0;
  std::string error_;
};

// Accepts a non-negative number in signed form as well: d0 05 arrives as a signed 5 and is taken.
// On a missing key, a negative number or another type, `out` keeps its value.
bool takeUnsigned(const Value& object, const char* key, std::uint64_t& out) {
  auto it = object.find(key);
  if (it == object.end()) return false;
  // Asked first because is_number_integer() is true for unsigned values too, and an id above
  // INT64_MAX read as signed would look negative.
  if (it->is_number_unsigned()) {
    out = it->get<std::uint64_t>();
    return true;
  }
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(it->get<std::int64_t>());
    return true;
  }
  return false;
}

// Moves the text out of the document instead of copying it, so a key can be taken only once.
bool takeString(Value& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = std::move(it->get_ref<std::string&>());
  return true;
}

// Hand-written headers for the fixed envelope, so that an answer's value is
// serialised straight into the frame without being copied into a wrapper map.
void put(std::vector<std::uint8_t>& out, std::uint8_t byte) { out.push_back(byte); }

// Writes the low `bytes` bytes of v, highest first: 300 in two bytes is 01 2c. Negative numbers
// cast to unsigned keep their two's complement form this way: -200 in two bytes is ff 38.
void putBigEndian(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Picks the shortest form: 100 is the single byte 64, 200 becomes cc c8 and 300 becomes cd 01 2c.
void putUnsigned(std::vector<std::uint8_t>& out, std::uint64_t v) {
  if (v < 0x80) {
    put(out, static_cast<std::uint8_t>(v));
  } else if (v <= 0xff) {
    put(out, 0xcc);
    putBigEndian(out, v, 1);
  } else if (v <= 0xffff) {
    put(out, 0xcd);
    putBigEndian(out, v, 2);
  } else if (v <= 0xffffffffu) {
    put(out, 0xce);
    putBigEndian(out, v, 4);
  } else {
    put(out, 0xcf);
    putBigEndian(out, v, 8);
  }
}

// The length counts bytes, not characters. Up to 31 it fits in the tag itself: "type" starts with
// a4. The text is not checked here; putText does that.
void putString(std::vector<std::uint8_t>& out, std::string_view s) {
  if (s.size() < 32) {
    put(out, static_cast<std::uint8_t>(0xa0 | s.size()));
  } else if (s.size() <= 0xff) {
    put(out, 0xd9);
    putBigEndian(out, s.size(), 1);
  } else if (s.size() <= 0xffff) {
    put(out, 0xda);
    putBigEndian(out, s.size(), 2);
  } else {
    put(out, 0xdb);
    putBigEndian(out, s.size(), 4);
  }
  out.insert(out.end(), s.begin(), s.end());
}

// Texts that come from program code (selectors, failure reasons) are repaired
// rather than trusted: the receiver would end the connection over a bad byte.
void putText(std::vector<std::uint8_t>& out, std::string_view s) {
  if (isValidUTF8(s)) {
    putString(out, s);
  } else {
    putString(out, repairedUtf8(s));
  }
}

// Announces n pairs; the caller must then write exactly n keys, each followed by its value. Five
// pairs give 85, the byte scanRequest looks for first.
void putMapHeader(std::vector<std::uint8_t>& out, std::size_t n) {
  if (n < 16) {
    put(out, static_cast<std::uint8_t>(0x80 | n));
  } else if (n <= 0xffff) {
    put(out, 0xde);
    putBigEndian(out, n, 2);
  } else {
    put(out, 0xdf);
    putBigEndian(out, n, 4);
  }
}

void putInteger(std::vector<std::uint8_t>& out, std::int64_t v) {
  // The forms nlohmann's writer picks, so that a value reads the same either way.
  if (v >= 0) {
    putUnsigned(out, static_cast<std::uint64_t>(v));
  } else if (v >= -32) {
    // The low byte is already the whole encoding: -1 is ff and -32 is e0. One further, -33 needs a
    // tag and becomes d0 df.
    put(out, static_cast<std::uint8_t>(v));
  } else if (v >= INT8_MIN) {
    put(out, 0xd0);
    putBigEndian(out, static_cast<std::uint64_t>(v), 1);
  } else if (v >= INT16_MIN) {
    put(out, 0xd1);
    putBigEndian(out, static_cast<std::uint64_t>(v), 2);
  } else if (v >= INT32_MIN) {
    put(out, 0xd2);
    putBigEndian(out, static_cast<std::uint64_t>(v), 4);
  } else {
    put(out, 0xd3);
    putBigEndian(out, static_cast<std::uint64_t>(v), 8);
  }
}

void putArrayHeader(std::vector<std::uint8_t>& out, std::size_t n) {
  if (n < 16) {
    put(out, static_cast<std::uint8_t>(0x90 | n));
  } else if (n <= 0xffff) {
    put(out, 0xdc);
    putBigEndian(out, n, 2);
  } else {
    put(out, 0xdd);
    putBigEndian(out, n, 4);
  }
}

// Leaves room for the length, which is known only at the end. Returns an index rather than a
// pointer because the vector may move as it grows; frames already in the buffer stay untouched.
std::size_t beginFrame(std::vector<std::uint8_t>& frame) {
  std::size_t start = frame.size();
  frame.resize(start + kFrameHeaderSize);
  return start;
}

// The length leaves out the header itself and goes lowest byte first, unlike MessagePack's own
// numbers: 300 begins 2c 01. readFrameLength is the counterpart.
void endFrame(std::vector<std::uint8_t>& frame, std::size_t start) {
  std::uint64_t length = frame.size() - start - kFrameHeaderSize;
  for (std::size_t i = 0; i < kFrameHeaderSize; ++i) frame[start + i] = static_cast<std::uint8_t>(length >> (8 * i));
}

// An encoded value is spliced in as it is; to_msgpack would wrap it as a binary, which the
// receiver refuses. Only the outermost value is looked at, not those nested in a plain list or
// map.
void putValue(std::vector<std::uint8_t>& out, const Value& value) {
  if (const auto* encoded = encodedBytes(value))
    out.insert(out.end(), encoded->begin(), encoded->end());
  else
    Value::to_msgpack(value, out);
}

}  // namespace

std::string repairedUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = utf8SequenceLength(s, i);
    if (len == 0) {
      // U+FFFD in UTF-8. Only one byte is skipped, so that reading picks up again at the next
      // valid character: "a", ff, "b" keeps both letters, and two bad bytes give two marks.
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// Repairs in place through lists and maps and tells whether anything changed. Binary values,
// encoded ones included, are left alone.
bool repairUtf8(Value& value) {
  bool repaired = false;
  if (value.is_string()) {
    auto& s = value.get_ref<std::string&>();
    if (!isValidUTF8(s)) {
      s = repairedUtf8(s);
      repaired = true;
    }
  } else if (value.is_array()) {
    for (auto& element : value) repaired |= repairUtf8(element);
  } else if (value.is_object()) {
    bool badKey = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!isValidUTF8(it.key())) badKey = true;
      repaired |= repairUtf8(it.value());
    }
    if (badKey) {
      // A key cannot be changed inside the map, so the map is built anew from the already repaired
      // values. Keys that become equal after repair collapse into one, and the last one visited
      // wins.
      Value fixed = Value::object();
      for (auto it = value.begin(); it != value.end(); ++it) fixed[repairedUtf8(it.key())] = std::move(it.value());
      value = std::move(fixed);
      repaired = true;
    }
  }
  return repaired;
}

// Needs four readable bytes. Each byte is widened before its shift, as shifting a promoted int by
// 24 could run into the sign bit.
std::uint32_t readFrameLength(const std::uint8_t* data) {
  return static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
         static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
}

// Builds the whole payload as a document, then moves the fields its type needs into `out`. Entries
// it does not know are ignored. After a failure `out` may be partly filled, so callers must go by
// the result.
bool decodeWholeMessage(const std::uint8_t* data, std::size_t size, Message& out, std::string& error) {
  Value root;
  CheckedBuilder builder(root, size);
  // The last argument asks for a strict parse: bytes after the first value make it fail.
  bool parsed = Value::sax_parse(data, data + size, &builder, nlohmann::json::input_format_t::msgpack, true);
  if (!parsed) {
    error = builder.error().empty() ? "bad MessagePack" : builder.error();
    return false;
  }
  if (!root.is_object()) {
    error = "the message is not a map";
    return false;
  }
  std::string type;
  if (!takeString(root, "type", type)) {
    error = "the message has no type";
    return false;
  }
  // Clears what an earlier message left, so that fields this type does not carry hold their
  // defaults.
  out = Message{};
  if (type == "request") {
    out.kind = MessageKind::Request;
    if (!takeUnsigned(root, "id", out.id) || !takeUnsigned(root, "target", out.target) ||
        !takeString(root, "selector", out.selector)) {
      error = "a request lacks its id, target or selector";
      return false;
    }
    auto args = root.find("arguments");
    if (args == root.end() || !args->is_array()) {
      error = "a request lacks its argument list";
      return false;
    }
    out.arguments = std::move(args->get_ref<Value::array_t&>());
  } else if (type == "answer") {
    out.kind = MessageKind::Answer;
    auto value = root.find("value");
    if (!takeUnsigned(root, "id", out.id) || value == root.end()) {
      error = "an answer lacks its id or value";
      return false;
    }
    out.value = std::move(*value);
  } else if (type == "raised") {
    out.kind = MessageKind::Raised;
    if (!takeUnsigned(root, "id", out.id) || !takeString(root, "reason", out.reason)) {
      error = "a raised failure lacks its id or reason";
      return false;
    }
  } else if (type == "hello") {
    out.kind = MessageKind::Hello;
    if (!takeUnsigned(root, "version", out.version)) {
      error = "a hello lacks its version";
      return false;
    }
  } else if (type == "accepted") {
    out.kind = MessageKind::Accepted;
  } else if (type == "refused") {
    out.kind = MessageKind::Refused;
  } else {
    error = "unknown message type";
    return false;
  }
  return true;
}

namespace {

// Walks one MessagePack value without building it, by the rules CheckedBuilder
// applies: strings and keys are UTF-8 and keys are strings, the only binary form
// is an object reference, nesting stops at kMaxValueDepth. The result is the
// value's length in bytes, or 0 when it is malformed, cut short or refused.
class ValueScanner {
 public:
  // Only points at the caller's bytes, which must outlive the scanner and the texts it hands out.
  // It needs no budget like CheckedBuilder's, because it stores no values.
  ValueScanner(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  // Works on a copy of the position, so the caller advances by the result. 0 can stand for failure
  // because every value takes at least one byte.
  std::size_t value(std::size_t at, std::size_t depth = 0) {
    std::size_t end = at;
    return walk(end, depth) ? end - at : 0;
  }
  // A string at `at`: its text and its end.
  bool string(std::size_t& at, std::string_view& text) {
    if (at >= size_) return false;
    std::uint8_t tag = data_[at++];
    std::size_t length;
    if ((tag & 0xe0) == 0xa0)
      length = tag & 0x1f;
    else if (tag == 0xd9) {
      if (!number(at, 1, length)) return false;
    } else if (tag == 0xda) {
      if (!number(at, 2, length)) return false;
    } else if (tag == 0xdb) {
      if (!number(at, 4, length)) return false;
    } else
      return fail("bad MessagePack: a string was expected");
    // Compared with what is left rather than by adding to `at`, which could overflow on a huge
    // length. `at` never passes size_, so the subtraction cannot wrap.
    if (length > size_ - at) return fail("bad MessagePack: the payload ends inside a string");
    text = std::string_view(reinterpret_cast<const char*>(data_ + at), length);
    at += length;
    if (!isValidUTF8(text)) return fail("a string is not valid UTF-8");
    return true;
  }
  // Reads a big-endian number and moves past it: 01 2c gives 1, then 1 * 256 + 44 = 300.
  bool number(std::size_t& at, int bytes, std::size_t& out) {
    if (static_cast<std::size_t>(bytes) > size_ - at) return fail("bad MessagePack: the payload ends inside a number");
    out = 0;
    for (int i = 0; i < bytes; ++i) out = out << 8 | data_[at++];
    return true;
  }
  const std::string& error() const { return error_; }

 private:
  // Keeps the first reason, so the innermost failure is not overwritten by the callers that pass
  // it on.
  bool fail(const char* reason) {
    if (error_.empty()) error_ = reason;
    return false;
  }
  bool skip(std::size_t& at, std::size_t bytes) {
    if (bytes > size_ - at) return fail("bad MessagePack: the payload ends inside a value");
    at += bytes;
    return true;
  }
  // The count comes from the payload and may be far too large, but nothing is reserved for it and
  // each item uses up at least one byte, so the loop ends with the data at the latest.
  bool items(std::size_t& at, std::size_t count, std::size_t depth, bool isMap) {
    // `depth` is the number of containers around this one, so the limit falls at the same level as
    // in CheckedBuilder::enter, also for an empty container.
    if (depth + 1 > kMaxValueDepth) return fail("values nested too deeply");
    for (std::size_t i = 0; i < count; ++i) {
      std::string_view key;
      if (isMap && !string(at, key)) return fail("a dictionary key is not a string");
      if (!walk(at, depth + 1)) return false;
    }
    return true;
  }
  // Moves `at` past one value. Single-byte values come first, then strings, then short lists and
  // maps with their count in the tag; what is left has a tag followed by a size, a number or an
  // extension.
  bool walk(std::size_t& at, std::size_t depth) {
    if (at >= size_) return fail("bad MessagePack: the payload ends before a value");
    std::uint8_t tag = data_[at];
    std::size_t n;
    if (tag <= 0x7f || tag >= 0xe0 || tag == 0xc0 || tag == 0xc2 || tag == 0xc3) return skip(at, 1);
    // The tag has only been looked at so far, because string() reads it itself.
    if ((tag & 0xe0) == 0xa0 || (tag >= 0xd9 && tag <= 0xdb)) {
      std::string_view text;
      return string(at, text);
    }
    if ((tag & 0xf0) == 0x90) return skip(at, 1) && items(at, tag & 0x0f, depth, false);
    if ((tag & 0xf0) == 0x80) return skip(at, 1) && items(at, tag & 0x0f, depth, true);
    ++at;
    switch (tag) {
      case 0xcc:
      case 0xd0:
        return skip(at, 1);
      case 0xcd:
      case 0xd1:
        return skip(at, 2);
      case 0xce:
      case 0xd2:
      case 0xca:
        return skip(at, 4);
      case 0xcf:
      case 0xd3:
      case 0xcb:
        return skip(at, 8);
      case 0xdc:
        return number(at, 2, n) && items(at, n, depth, false);
      case 0xdd:
        return number(at, 4, n) && items(at, n, depth, false);
      case 0xde:
        return number(at, 2, n) && items(at, n, depth, true);
      case 0xdf:
        return number(at, 4, n) && items(at, n, depth, true);
      case 0xd7:  // fixext 8: the object reference
        // Nine bytes: the extension's type byte and the eight bytes of the id.
        if (at < size_ && data_[at] == kObjectReferenceSubtype) return skip(at, 9);
        [[fallthrough]];
      default:
        if (tag == 0xc1) return fail("bad MessagePack: an unused type byte");
        return fail("a binary value is not an object reference");
    }
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::string error_;
};

}  // namespace

namespace {

// An unsigned integer in any of MessagePack's unsigned forms.
bool scanUnsigned(const std::uint8_t* data, std::size_t size, std::size_t& at, ValueScanner& scan, std::uint64_t& out) {
  if (at >= size) return false;
  const std::uint8_t tag = data[at++];
  if (tag <= 0x7f) {
    out = tag;
    return true;
  }
  // 0 stands for any other tag, signed forms included. A request with such a number is not lost:
  // decodeMessage then builds it in full, and takeUnsigned accepts it if it is not negative.
  int bytes = tag == 0xcc ? 1 : tag == 0xcd ? 2 : tag == 0xce ? 4 : tag == 0xcf ? 8 : 0;
  std::size_t number = 0;
  if (bytes == 0 || !scan.number(at, bytes, number)) return false;
  out = number;
  return true;
}

bool scanKey(std::size_t& at, ValueScanner& scan, std::string_view expected) {
  std::string_view key;
  return scan.string(at, key) && key == expected;
}

}  // namespace

bool scanRequest(const std::uint8_t* data, std::size_t size, Message& out) {
  // Exactly what encodeRequest writes: {"type": "request", "id", "target",
  // "selector", "arguments"} in that order, the arguments strings or null. Every
  // pull is such a request; building it as a document first cost more than serving it.
  ValueScanner scan(data, size);
  std::size_t at = 0;
  std::string_view type, selector;
  std::uint64_t id = 0, target = 0;
  if (size == 0 || data[at++] != 0x85) return false;
  if (!scanKey(at, scan, "type") || !scan.string(at, type) || type != "request") return false;
  if (!scanKey(at, scan, "id") || !scanUnsigned(data, size, at, scan, id)) return false;
  if (!scanKey(at, scan, "target") || !scanUnsigned(data, size, at, scan, target)) return false;
  if (!scanKey(at, scan, "selector") || !scan.string(at, selector)) return false;
  if (!scanKey(at, scan, "arguments") || at >= size) return false;
  std::size_t count = 0;
  // Up to 15 arguments have their count in the tag, up to 65535 use dc. The four-byte form is left
  // to the full decoder, which also bounds the reserve below.
  const std::uint8_t tag = data[at++];
  if ((tag & 0xf0) == 0x90)
    count = tag & 0x0f;
  else if (tag != 0xdc || !scan.number(at, 2, count))
    return false;
  std::vector<Value> arguments;
  arguments.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (at < size && data[at] == 0xc0) {
      ++at;
      arguments.emplace_back(nullptr);
      continue;
    }
    std::string_view text;
    if (!scan.string(at, text)) return false;
    arguments.emplace_back(std::string(text));
  }
  // Bytes after the last argument mean this is not such a request. `out` is written only from here
  // on, so a failed scan leaves it as it was.
  if (at != size) return false;
  out = Message{};
  out.kind = MessageKind::Request;
  out.id = id;
  out.target = target;
  out.selector = std::string(selector);
  out.arguments = std::move(arguments);
  return true;
}

// A false scan means only that the payload is not a request in the usual layout; the full decoder
// gives the verdict and the error.
bool decodeMessage(const std::uint8_t* data, std::size_t size, Message& out, std::string& error) {
  return scanRequest(data, size, out) || decodeWholeMessage(data, size, out, error);
}

// Decodes a value standing alone, with the same checks as a message. `out` changes only on
// success.
bool decodeValue(const std::uint8_t* data, std::size_t size, Value& out, std::string& error) {
  Value root;
  CheckedBuilder builder(root, size);
  if (!Value::sax_parse(data, data + size, &builder, nlohmann::json::input_format_t::msgpack, true)) {
    error = builder.error().empty() ? "bad MessagePack" : builder.error();
    return false;
  }
  out = std::move(root);
  return true;
}

// Finds the value without decoding it. For {"type": "answer", "id": 5, "value": null} the value's
// key ends at byte 22, so valueAt is 23 and valueSize 1, in a payload of 24 bytes. The outputs
// mean something only when the result is true.
bool scanAnswer(const std::uint8_t* data, std::size_t size, std::uint64_t& id, std::size_t& valueAt,
                std::size_t& valueSize) {
  // Only the envelope is read here: {"type": "answer", "id": .., "value": ..}, keys
  // in any order.
  ValueScanner scan(data, size);
  std::size_t at = 0, count = 0;
  if (size == 0) return false;
  std::uint8_t tag = data[at++];
  if ((tag & 0xf0) == 0x80)
    count = tag & 0x0f;
  else if (tag == 0xde) {
    if (!scan.number(at, 2, count)) return false;
  } else if (tag == 0xdf) {
    if (!scan.number(at, 4, count)) return false;
  } else
    return false;
  std::string_view type;
  bool haveId = false;
  valueAt = valueSize = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::string_view key;
    if (!scan.string(at, key)) return false;
    // Starts at depth 1 because the envelope is already one level; a value then passes here only
    // if the full decoder would allow its depth too.
    std::size_t length = scan.value(at, 1);
    if (length == 0) return false;
    if (key == "type") {
      // A second position, since `at` must stay at the value's start until its length is added
      // below.
      std::size_t cursor = at;
      if (!scan.string(cursor, type)) type = {};
    } else if (key == "id") {
      Value number;
      std::string ignored;
      haveId = decodeValue(data + at, length, number, ignored) && number.is_number_unsigned();
      if (haveId) id = number.get<std::uint64_t>();
    } else if (key == "value") {
      valueAt = at;
      valueSize = length;
    }
    at += length;
  }
  // A size of 0 doubles as "no value seen", as a scanned value is never empty. A repeated key
  // counts with its last value, as it does in a built document.
  return at == size && type == "answer" && haveId && valueSize != 0;
}

bool decodeMessage(const std::uint8_t* data, std::size_t size, Message& out, std::string& error,
                   const std::function<bool(std::uint64_t id)>& keepEncoded) {
  std::uint64_t id = 0;
  std::size_t valueAt = 0, valueSize = 0;
  // keepEncoded is asked only about a well-formed answer, with its id already read. An empty
  // function or a false reply leads to the ordinary decoding.
  if (!scanAnswer(data, size, id, valueAt, valueSize) || !keepEncoded || !keepEncoded(id))
    return decodeMessage(data, size, out, error);
  out = Message{};
  out.kind = MessageKind::Answer;
  out.id = id;
  // Copies the bytes, so the message does not depend on the receive buffer. decodeValue can read
  // them later, or putValue can pass them on.
  out.value =
      Value::binary(std::vector<std::uint8_t>(data + valueAt, data + valueAt + valueSize), kEncodedValueSubtype);
  return true;
}

void encodeHello(std::vector<std::uint8_t>& frame) {
  std::size_t start = beginFrame(frame);
  putMapHeader(frame, 2);
  putString(frame, "type");
  putString(frame, "hello");
  putString(frame, "version");
  putUnsigned(frame, kProtocolVersion);
  endFrame(frame, start);
}

// Carries no id: the verdict is told by the type alone.
void encodeVerdict(std::vector<std::uint8_t>& frame, bool accepted) {
  std::size_t start = beginFrame(frame);
  putMapHeader(frame, 1);
  putString(frame, "type");
  putString(frame, accepted ? "accepted" : "refused");
  endFrame(frame, start);
}

// scanRequest expects exactly this order of keys, so a change here must be made there too, or each
// request takes the slower full decoding. That scan also covers only null and string arguments.
void encodeRequest(std::vector<std::uint8_t>& frame, std::uint64_t id, std::uint64_t target, std::string_view selector,
                   const std::vector<Value>& arguments) {
  std::size_t start = beginFrame(frame);
  putMapHeader(frame, 5);
  putString(frame, "type");
  putString(frame, "request");
  putString(frame, "id");
  putUnsigned(frame, id);
  putString(frame, "target");
  putUnsigned(frame, target);
  putString(frame, "selector");
  putText(frame, selector);
  putString(frame, "arguments");
  putArrayHeader(frame, arguments.size());
  for (const auto& argument : arguments) putValue(frame, argument);
  endFrame(frame, start);
}

namespace {

// A frame's header and an answer's envelope up to its value, which the caller writes.
std::size_t beginAnswer(std::vector<std::uint8_t>& frame, std::uint64_t id) {
  // The map announces three pairs but only two and the last key are written here; the caller must
  // add exactly one value and then call endFrame with the returned start.
  std::size_t start = beginFrame(frame);
  putMapHeader(frame, 3);
  putString(frame, "type");
  putString(frame, "answer");
  putString(frame, "id");
  putUnsigned(frame, id);
  putString(frame, "value");
  return start;
}

}  // namespace

void encodeAnswer(std::vector<std::uint8_t>& frame, std::uint64_t id, const Value& value) {
  std::size_t start = beginAnswer(frame, id);
  putValue(frame, value);
  endFrame(frame, start);
}

// Lets the caller spell the value straight into the frame. writeValue must produce exactly one
// complete value, as nothing here counts what it writes.
void encodeAnswer(std::vector<std::uint8_t>& frame, std::uint64_t id, const ValueSpeller& writeValue) {
  std::size_t start = beginAnswer(frame, id);
  EncodedValueWriter value(frame);
  writeValue(value);
  endFrame(frame, start);
}

void encodeRaised(std::vector<std::uint8_t>& frame, std::uint64_t id, std::string_view reason) {
  std::size_t start = beginFrame(frame);
  putMapHeader(frame, 3);
  putString(frame, "type");
  putString(frame, "raised");
  putString(frame, "id");
  putUnsigned(frame, id);
  putString(frame, "reason");
  putText(frame, reason);
  endFrame(frame, start);
}

// Writes only the header: the caller then adds `count` elements, or for a map `count` keys, each
// followed by its value.
void EncodedValueWriter::array(std::size_t count) { putArrayHeader(*bytes_, count); }
void EncodedValueWriter::map(std::size_t count) { putMapHeader(*bytes_, count); }
void EncodedValueWriter::string(std::string_view text) { putText(*bytes_, text); }
void EncodedValueWriter::integer(std::int64_t number) { putInteger(*bytes_, number); }

// Hands over the collected bytes as an encoded value and leaves the writer empty. This works only
// for a writer that collects into its own bytes, not for one that writes into a frame.
Value EncodedValueWriter::take() {
  NSAssert(bytes_ == &own_, "a writer into a caller's bytes has nothing to take");
  return Value::binary(std::exchange(own_, {}), kEncodedValueSubtype);
}

// The pointer leads into `value` itself and holds only while that value lives unchanged; nullptr
// means an ordinary value.
const std::vector<std::uint8_t>* encodedBytes(const Value& value) {
  if (!value.is_binary()) return nullptr;
  const auto& bin = value.get_binary();
  if (!bin.has_subtype() || bin.subtype() != kEncodedValueSubtype) return nullptr;
  return &bin;
}

// The id is stored lowest byte first: 258 becomes 02 01 and six zero bytes. With its subtype,
// to_msgpack writes it as the eight-byte extension that ValueScanner accepts.
Value objectReference(std::uint64_t objectId) {
  Value::binary_t::container_type bytes(8);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(objectId >> (8 * i));
  return Value::binary(std::move(bytes), kObjectReferenceSubtype);
}

// The inverse of objectReference. `objectId` is written only when the value really is a reference.
bool objectIdFromReference(const Value& value, std::uint64_t& objectId) {
  if (!value.is_binary()) return false;
  const auto& bin = value.get_binary();
  if (!bin.has_subtype() || bin.subtype() != kObjectReferenceSubtype || bin.size() != 8) return false;
  objectId = 0;
  for (int i = 0; i < 8; ++i) objectId |= static_cast<std::uint64_t>(bin[i]) << (8 * i);
  return true;
}

}  // namespace platform::wire
