/*
 * Converts messages to and from frames: a little-endian length followed by one MessagePack map
 * whose "type" entry selects the other fields. An encoder reserves the length with beginFrame,
 * appends the map's pairs and lets endFrame fill the length in, so frames can be appended to a
 * buffer already in use. On the receiving side readFrameLength gives the body's size, and
 * decodeMessage parses the body through CheckedBuilder before moving the fields into a Message.
 * The UTF-8 functions serve both directions: the builder refuses bad text, while the encoders
 * repair selectors and reasons. No state is kept between calls.
 */
#include "platform/RemoteWire.h"

#include <cstring>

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
  // The DOM parser keeps a reference to `root`, which must outlive the builder. Its own throwing
  // on parse errors is turned off; failures travel as false results plus error_.
  explicit CheckedBuilder(Value& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Value::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Value::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Value::number_float_t v, const Value::string_t& s) { return dom_.number_float(v, s); }
  bool string(Value::string_t& v) {
    if (!isValidUtf8(v)) return refuse("a string is not valid UTF-8");
    return dom_.string(v);
  }
  bool binary(Value::binary_t& v) {
    // objectIdFromReference makes the same test, so a binary value that passes here can later be
    // read as an id.
    if (!v.has_subtype() || v.subtype() != kObjectReferenceSubtype || v.size() != 8)
      return refuse("a binary value is not an object reference");
    return dom_.binary(v);
  }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(Value::string_t& v) {
    if (!isValidUtf8(v)) return refuse("a dictionary key is not valid UTF-8");
    return dom_.key(v);
  }
  bool end_object() {
    // Undoes enter(), so depth_ counts the containers open now, not those seen: [[],[]] peaks at
    // 2.
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    // The first reason is kept; a parse error does not overwrite a refusal.
    if (error_.empty()) error_ = std::string("bad MessagePack: ") + e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool enter() {
    // The message's own map counts as a level, and so does a request's argument list. An argument
    // may therefore nest two levels less than kMaxValueDepth.
    if (++depth_ > kMaxValueDepth) return refuse("values nested too deeply");
    return true;
  }
  bool refuse(const char* reason) {
    error_ = reason;
    return false;
  }

  Dom dom_;
  std::size_t depth_ = 0;
  std::string error_;
};

// MessagePack has signed and unsigned integer forms, and a sender may use a signed one for a small
// positive number. Both are accepted, negatives are not; on false `out` is untouched.
bool takeUnsigned(const Value& object, const char* key, std::uint64_t& out) {
  auto it = object.find(key);
  if (it == object.end()) return false;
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

// Moves the text out instead of copying it, so a key can be taken usefully just once.
bool takeString(Value& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = std::move(it->get_ref<std::string&>());
  return true;
}

// Hand-written headers for the fixed envelope, so that an answer's value is
// serialised straight into the frame without being copied into a wrapper map.
void put(std::vector<std::uint8_t>& out, std::uint8_t byte) { out.push_back(byte); }

// MessagePack stores numbers with the highest byte first, unlike the frame length: 0x1234 in two
// bytes gives 12 34.
void putBigEndian(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Picks the shortest form that holds the value: 5 is the single byte 05, 300 becomes cd 01 2c.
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

// The length in bytes, not characters, chooses the header: "type" is a4 and its four bytes, a text
// of 40 bytes starts d9 28.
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
  if (isValidUtf8(s)) {
    putString(out, s);
  } else {
    putString(out, repairedUtf8(s));
  }
}

// Holds for n below 16 alone, as the count shares the byte with the 0x80 tag; the envelopes here
// have at most five pairs.
void putMapHeader(std::vector<std::uint8_t>& out, std::size_t n) { put(out, static_cast<std::uint8_t>(0x80 | n)); }

// Argument counts have no small bound, so the longer forms are needed too: 3 gives 93, 20 gives dc
// 00 14.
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

// Returns an offset rather than a pointer, because later appends may reallocate the vector.
std::size_t beginFrame(std::vector<std::uint8_t>& frame) {
  std::size_t start = frame.size();
  frame.resize(start + kFrameHeaderSize);
  return start;
}

// `start` must come from beginFrame on the same buffer, with nothing but this frame appended
// since. The length leaves out the header itself: a body of 300 bytes is stored as 2c 01 and then
// zeros.
void endFrame(std::vector<std::uint8_t>& frame, std::size_t start) {
  std::uint64_t length = frame.size() - start - kFrameHeaderSize;
  for (std::size_t i = 0; i < kFrameHeaderSize; ++i)
    frame[start + i] = static_cast<std::uint8_t>(length >> (8 * i));
}

void putValue(std::vector<std::uint8_t>& out, const Value& value) { Value::to_msgpack(value, out); }

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid
// (overlong forms, surrogates and code points past U+10FFFF included).
std::size_t validSequenceLength(std::string_view s, std::size_t i) {
  // Plain char may be signed; without the cast bytes from 0x80 up could compare as negative.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  std::size_t n = s.size() - i;
  if (c < 0x80) return 1;
  // c0 and c1 are left out because they could only encode values below U+0080, which fit one byte.
  if (c >= 0xc2 && c <= 0xdf) return (n >= 2 && (byte(i + 1) & 0xc0) == 0x80) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (n < 3) return 0;
    unsigned char c1 = byte(i + 1);
    if ((c1 & 0xc0) != 0x80 || (byte(i + 2) & 0xc0) != 0x80) return 0;
    // The second byte settles the range: e0 9f bf would be U+07FF, which fits two bytes, and ed a0
    // 80 would be U+D800.
    if (c == 0xe0 && c1 < 0xa0) return 0;   // overlong
    if (c == 0xed && c1 >= 0xa0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (n < 4) return 0;
    unsigned char c1 = byte(i + 1);
    if ((c1 & 0xc0) != 0x80 || (byte(i + 2) & 0xc0) != 0x80 || (byte(i + 3) & 0xc0) != 0x80) return 0;
    if (c == 0xf0 && c1 < 0x90) return 0;  // overlong
    // f4 8f bf bf is U+10FFFF, the last code point; f4 90 80 80 would be the next.
    if (c == 0xf4 && c1 >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  // Reached by a stray continuation byte, by c0 and c1, and by f5 and above.
  return 0;
}

}  // namespace

bool isValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Paths are mostly ASCII: skip eight plain bytes at a time.
    while (i + 8 <= s.size()) {
      std::uint64_t chunk;
      std::memcpy(&chunk, s.data() + i, 8);
      // The mask tests the top bit of each byte, so byte order does not matter. A hit leaves i at
      // the chunk's start, and the sequences are then checked singly until eight plain bytes
      // follow again.
      if (chunk & 0x8080808080808080ull) break;
      i += 8;
    }
    // The skip may have consumed the whole text, and validSequenceLength reads s[i] without a
    // check.
    if (i >= s.size()) break;
    std::size_t len = validSequenceLength(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string repairedUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = validSequenceLength(s, i);
    if (len == 0) {
      // U+FFFD replaces one byte, not a whole broken sequence, so a cut-off e2 82 at the end
      // becomes two of them. Each replacement takes three bytes, so the result can outgrow the
      // input.
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// Works in place through nested lists and maps and tells whether anything changed. Other kinds of
// value, object references included, stay as they are.
bool repairUtf8(Value& value) {
  bool repaired = false;
  if (value.is_string()) {
    auto& s = value.get_ref<std::string&>();
    if (!isValidUtf8(s)) {
      s = repairedUtf8(s);
      repaired = true;
    }
  } else if (value.is_array()) {
    // |= does not short-circuit, so elements after the first repaired one are still visited.
    for (auto& element : value) repaired |= repairUtf8(element);
  } else if (value.is_object()) {
    bool badKey = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      // A key cannot be changed inside the map, so a bad one is only noted here and the map is
      // rebuilt after the loop.
      if (!isValidUtf8(it.key())) badKey = true;
      repaired |= repairUtf8(it.value());
    }
    if (badKey) {
      Value fixed = Value::object();
      // Two bad keys may be repaired to the same text, "a\xff" and "a\xfe" for instance; the later
      // one in the map's order then replaces the earlier.
      for (auto it = value.begin(); it != value.end(); ++it) fixed[repairedUtf8(it.key())] = std::move(it.value());
      value = std::move(fixed);
      repaired = true;
    }
  }
  return repaired;
}

// The caller must have the four bytes at hand. The casts come before the shifts because a byte
// would otherwise be promoted to a signed int, and the top one shifted into its sign bit.
std::uint32_t readFrameLength(const std::uint8_t* data) {
  return static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
         static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
}

bool decodeMessage(const std::uint8_t* data, std::size_t size, Message& out, std::string& error) {
  Value root;
  CheckedBuilder builder(root);
  // The final true demands that the map end exactly at `size`; bytes left over make the parse
  // fail.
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
  // Clears what an earlier message left in `out`. A failure after this point leaves it partly
  // filled, so its fields count only when the result is true.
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
    // Only a missing value is an error; a null one is a valid answer.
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
    // An unknown type is refused, whereas extra keys in a known message are ignored.
    error = "unknown message type";
    return false;
  }
  return true;
}

void encodeHello(std::vector<std::uint8_t>& frame) {
  std::size_t start = beginFrame(frame);
  // The count must equal the pairs written below, or the receiver misreads what follows.
  putMapHeader(frame, 2);
  putString(frame, "type");
  putString(frame, "hello");
  putString(frame, "version");
  putUnsigned(frame, kProtocolVersion);
  endFrame(frame, start);
}

void encodeVerdict(std::vector<std::uint8_t>& frame, bool accepted) {
  std::size_t start = beginFrame(frame);
  putMapHeader(frame, 1);
  putString(frame, "type");
  putString(frame, accepted ? "accepted" : "refused");
  endFrame(frame, start);
}

void encodeRequest(std::vector<std::uint8_t>& frame, std::uint64_t id, std::uint64_t target,
                   std::string_view selector, const std::vector<Value>& arguments) {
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
  // Strings inside arguments are written unchecked, and the receiver's CheckedBuilder refuses the
  // message over a bad one; repairUtf8 can mend a value beforehand.
  for (const auto& argument : arguments) putValue(frame, argument);
  endFrame(frame, start);
}

void encodeAnswer(std::vector<std::uint8_t>& frame, std::uint64_t id, const Value& value) {
  std::size_t start = beginFrame(frame);
  putMapHeader(frame, 3);
  putString(frame, "type");
  putString(frame, "answer");
  putString(frame, "id");
  putUnsigned(frame, id);
  putString(frame, "value");
  putValue(frame, value);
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

// The id's lowest byte comes first: 0x0102 becomes 02 01 and six zeros. The subtype is what marks
// these bytes as a reference.
Value objectReference(std::uint64_t objectId) {
  Value::binary_t::container_type bytes(8);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(objectId >> (8 * i));
  return Value::binary(std::move(bytes), kObjectReferenceSubtype);
}

// On false `objectId` keeps its old value; it is cleared only once the form is right, since the
// bytes are ORed in.
bool objectIdFromReference(const Value& value, std::uint64_t& objectId) {
  if (!value.is_binary()) return false;
  const auto& bin = value.get_binary();
  if (!bin.has_subtype() || bin.subtype() != kObjectReferenceSubtype || bin.size() != 8) return false;
  objectId = 0;
  for (int i = 0; i < 8; ++i) objectId |= static_cast<std::uint64_t>(bin[i]) << (8 * i);
  return true;
}

}  // namespace platform::wire
