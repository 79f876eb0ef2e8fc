/*
 * Formats session values and event records as lines in one buffer, which flush writes to standard
 * output. Records come in by two ways: addEncodedRecords reads them straight from MessagePack
 * bytes through RecordListReader, and addRecord takes one that is already a value. Both apply the
 * optional filter before anything is appended, and both can end in appendRecord, which chooses
 * between JSON and the form for a person. When the reader meets another shape, the buffer is put
 * back as it was, so the caller can take the same bytes the general way without printing a line
 * twice.
 */
#include "OutputLines.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string_view>

#include <fmt/format.h>

#include "platform/Foundation/NSString.h"

namespace mirvanectl {

namespace {

// The order in which appendJson writes these keys, and also the list isRecordKey uses to leave
// them out of its second pass.
constexpr std::string_view kRecordKeys[] = {"action", "path", "destPath"};

// Writes `text` as a quoted JSON string. `plain` is the start of the bytes not yet copied, so text
// without escapes costs a single append. Bytes from 0x80 up are copied as they are, with no check
// that they form UTF-8.
void appendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(text.substr(plain));
  out.push_back('"');
}

bool isRecordKey(const std::string& key) {
  for (auto k : kRecordKeys)
    if (key == k) return true;
  return false;
}

// What happened, in words, by the record's action number.
std::string actionWords(std::int64_t action) {
  switch (action) {
    case 1:
      return "created";
    case 2:
      return "deleted";
    case 3:
      return "changed";
    case 4:
      return "moved";
    default:
      // An action without a word keeps its number, so 7 reads "action 7".
      return fmt::format("action {}", action);
  }
}

// Code points that change how a line reads without being seen: the bidirectional
// embeddings, overrides, isolates and marks.
bool isInvisibleControl(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Joins the payload bits of one UTF-8 sequence. It checks nothing itself, so it must be given a
// sequence that sequenceLength accepted. For E2 80 AE the parts are 0x2000, 0 and 0x2E, which make
// U+202E, one of the controls above.
char32_t decode(std::string_view sequence) {
  auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(sequence[i])); };
  switch (sequence.size()) {
    case 1:
      return byte(0);
    case 2:
      return (byte(0) & 0x1f) << 6 | (byte(1) & 0x3f);
    case 3:
      return (byte(0) & 0x0f) << 12 | (byte(1) & 0x3f) << 6 | (byte(2) & 0x3f);
    default:
      return (byte(0) & 0x07) << 18 | (byte(1) & 0x3f) << 12 | (byte(2) & 0x3f) << 6 | (byte(3) & 0x3f);
  }
}

// Length of the UTF-8 sequence that starts at text[at], or 0 when it is not a valid one.
std::size_t sequenceLength(std::string_view text, std::size_t at) {
  unsigned char lead = static_cast<unsigned char>(text[at]);
  // The lead byte only proposes a length. A continuation byte (0x80 to 0xbf) cannot start a
  // sequence and gives 0, while a lead such as 0xff gives 4 and is left for isValidUTF8 to turn
  // down.
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
  // A sequence cut off by the end of the text is refused here, before substr could shorten it
  // silently.
  if (length == 0 || length > text.size() - at) return 0;
  return platform::isValidUTF8(text.substr(at, length)) ? length : 0;
}

}  // namespace

// Each turn consumes either one whole valid sequence or a single bad byte, so reading picks up
// again right after the bad byte and the loop always advances.
void appendForTerminal(std::string& out, std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = sequenceLength(text, at);
    if (length == 0) {  // not UTF-8: the byte itself, never sent raw (0x9b is a CSI)
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[at]));
      ++at;
      continue;
    }
    char32_t c = decode(text.substr(at, length));
    // The backslash is doubled because it opens the escapes: a name holding a real newline shows
    // \n, and one holding a backslash and an n shows \\n.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if ((c >= 0x80 && c < 0xa0) || isInvisibleControl(c)) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
}

void appendJson(std::string& out, const platform::Value& value) {
  switch (value.type()) {
    case platform::Value::value_t::string:
      appendString(out, value.get_ref<const std::string&>());
      return;
    case platform::Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        appendJson(out, element);
      }
      out.push_back(']');
      return;
    }
    case platform::Value::value_t::object: {
      out.push_back('{');
      bool first = true;
      auto member = [&](const std::string& key, const platform::Value& v) {
        if (!first) out.push_back(',');
        first = false;
        appendString(out, key);
        out.push_back(':');
        appendJson(out, v);
      };
      // Looking up the known keys first fixes their order whatever order the object iterates in;
      // the loop after it adds the others.
      for (auto key : kRecordKeys)
        if (auto it = value.find(key); it != value.end()) member(it.key(), *it);
      for (auto it = value.begin(); it != value.end(); ++it)
        if (!isRecordKey(it.key())) member(it.key(), *it);
      out.push_back('}');
      return;
    }
    default:
      // Numbers, booleans, null, and object references (shown as their bytes).
      out += value.dump(-1, ' ', false, platform::Value::error_handler_t::replace);
  }
}

namespace {

// A reader of the one shape a pull answers with: a list of dictionaries with an
// integer "action" and string "path" and "destPath". It gives up on anything else.
class RecordListReader {
 public:
  // Keeps a pointer to the bytes and copies nothing, so they must outlive the reader and the views
  // it hands out. The position only moves forward, and a failed read leaves it where it stopped,
  // so reading cannot resume after a false.
  explicit RecordListReader(std::span<const std::uint8_t> bytes) : data_(bytes.data()), size_(bytes.size()) {}

  // Reads the list header and has to be called once, before the first record. A short list holds
  // its count in the low four bits of the tag, so 0x93 means three; 0xdc and 0xdd are followed by
  // a count of two or four bytes.
  bool count(std::size_t& n) {
    if (at_ >= size_) return false;
    std::uint8_t tag = data_[at_++];
    if ((tag & 0xf0) == 0x90) {
      n = tag & 0x0f;
      return true;
    }
    if (tag == 0xdc) return number(2, n);
    if (tag == 0xdd) return number(4, n);
    return false;
  }

  struct Record {
    std::int64_t action = 0;
    // nullopt means the key was absent, which is kept apart from an empty string.
    std::optional<std::string_view> path, destPath;
  };

  // One record, read.
  bool record(Record& out) {
    // Only the short map form is accepted, with its key count in the low four bits, so a record
    // here has at most 15 keys.
    if (at_ >= size_ || (data_[at_] & 0xf0) != 0x80) return false;
    std::size_t keys = data_[at_++] & 0x0f;
    std::optional<std::int64_t> action;
    std::optional<std::string_view> path, destPath;
    for (std::size_t i = 0; i < keys; ++i) {
      std::string_view key, text;
      if (!string(key)) return false;
      // A key seen before fails its "not yet set" test and falls through to the last branch, as an
      // unknown key or a value of the wrong type does. The whole list is then refused rather than
      // shown in part.
      if (key == "action" && !action) {
        std::int64_t number;
        if (!integer(number)) return false;
        action = number;
      } else if (key == "path" && !path && string(text)) {
        path = text;
      } else if (key == "destPath" && !destPath && string(text)) {
        destPath = text;
      } else {
        return false;
      }
    }
    // Only the action is required; either path may be missing.
    if (!action) return false;
    out = Record{*action, path, destPath};
    return true;
  }

 private:
  // Reads a big-endian number, so the bytes 01 2C give 300. Since at_ never passes size_, the
  // subtraction in the bounds check cannot wrap.
  bool number(int bytes, std::size_t& out) {
    if (static_cast<std::size_t>(bytes) > size_ - at_) return false;
    out = 0;
    for (int i = 0; i < bytes; ++i) out = out << 8 | data_[at_++];
    return true;
  }
  bool string(std::string_view& text) {
    if (at_ >= size_) return false;
    std::uint8_t tag = data_[at_++];
    std::size_t length;
    // The short form has its length in the low five bits: 0xa6 announces six bytes, as for
    // "action". The other tags are followed by a length of one, two or four bytes, and if that is
    // cut off no later alternative matches, so the read fails.
    if ((tag & 0xe0) == 0xa0)
      length = tag & 0x1f;
    else if (!(tag == 0xd9 && number(1, length)) && !(tag == 0xda && number(2, length)) &&
             !(tag == 0xdb && number(4, length)))
      return false;
    // Compared with what is left rather than added to at_, so a huge announced length cannot
    // overflow the check.
    if (length > size_ - at_) return false;
    text = std::string_view(reinterpret_cast<const char*>(data_ + at_), length);
    at_ += length;
    return true;
  }
  bool integer(std::int64_t& out) {
    if (at_ >= size_) return false;
    std::uint8_t tag = data_[at_++];
    std::size_t raw;
    if (tag <= 0x7f || tag >= 0xe0) {
      // The tag is itself the value: 0x05 is 5 and 0xff is -1.
      out = static_cast<std::int8_t>(tag);  // NOLINT(bugprone-signed-char-misuse): fixints are signed bytes
      return true;
    }
    switch (tag) {
      case 0xcc:
      case 0xcd:
      case 0xce:
        // The tag gives the width: 0xcc, 0xcd and 0xce stand for one, two and four bytes.
        if (!number(1 << (tag - 0xcc), raw)) return false;
        out = static_cast<std::int64_t>(raw);
        return true;
      case 0xd0:
      case 0xd1:
      case 0xd2:
      case 0xd3: {
        int bytes = 1 << (tag - 0xd0);
        if (!number(bytes, raw)) return false;
        // For 0xd1 followed by FF FE, raw is 0xFFFE and `unused` is 48. The shift up puts the sign
        // bit at the top, and the shift back down copies it, giving -2.
        int unused = 64 - 8 * bytes;  // sign-extend from the value's width
        out = unused == 0 ? static_cast<std::int64_t>(raw)
                          : static_cast<std::int64_t>(static_cast<std::uint64_t>(raw) << unused) >> unused;
        return true;
      }
      default:
        return false;  // larger unsigned numbers take the general way
    }
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<std::size_t> OutputLines::addEncodedRecords(std::span<const std::uint8_t> bytes, std::size_t limit,
                                                          const RecordFilter* filter) {
  RecordListReader reader(bytes);
  // Lines from earlier calls may already be waiting, so a rollback cuts back to this point instead
  // of clearing the buffer.
  const std::size_t start = buffer_.size();
  std::size_t records = 0;
  if (!reader.count(records)) return std::nullopt;
  std::size_t written = 0;
  // The limit counts lines written, not records read. With a limit of 2 and a filter that turns
  // away the first of three records, the second and third are written. Once the limit is reached,
  // the rest is not read.
  for (std::size_t read = 0; read < records && (limit == 0 || written < limit); ++read) {
    RecordListReader::Record record;
    if (!reader.record(record)) {
      buffer_.resize(start);
      return std::nullopt;
    }
    if (filter != nullptr && !(*filter)(record.path, record.destPath)) continue;
    appendRecord(record.action, record.path, record.destPath);
    ++written;
  }
  // 0 is a success too, for an empty list or one where the filter kept nothing; only nullopt sends
  // the caller the general way.
  return written;
}

void OutputLines::add(const platform::Value& value) {
  appendJson(buffer_, value);
  buffer_.push_back('\n');
}

bool OutputLines::addRecord(const platform::Value& record, const RecordFilter* filter) {
  // Gives nullopt for a missing key, a text that is not a string, or a record that is not a
  // dictionary, so the filter still runs and sees no path.
  auto text = [&](const char* key) -> std::optional<std::string_view> {
    auto it = record.is_object() ? record.find(key) : record.end();
    if (!record.is_object() || it == record.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
  };
  std::optional<std::string_view> path = text("path"), destPath = text("destPath");
  if (filter != nullptr && !(*filter)(path, destPath)) return false;
  auto action = record.is_object() ? record.find("action") : record.end();
  // JSON output also goes through add, which keeps any further keys; appendRecord would write only
  // the three it knows.
  if (format_ == RecordFormat::json || !record.is_object() || action == record.end() || !action->is_number_integer()) {
    add(record);  // as it came: a shape of record this side does not know is shown whole
    return true;
  }
  appendRecord(action->get<std::int64_t>(), path, destPath);
  return true;
}

void OutputLines::appendRecord(std::int64_t action, std::optional<std::string_view> path,
                               std::optional<std::string_view> destPath) {
  // Written by hand in the key order appendJson uses, without building a value for each record.
  if (format_ == RecordFormat::json) {
    buffer_ += "{\"action\":";
    buffer_ += std::to_string(action);
    if (path) {
      buffer_ += ",\"path\":";
      appendString(buffer_, *path);
    }
    if (destPath) {
      buffer_ += ",\"destPath\":";
      appendString(buffer_, *destPath);
    }
    buffer_ += "}\n";
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  // Padding to eight columns lines the paths up after the known words; a longer text such as
  // "action 12" is not cut and pushes its path to the right.
  buffer_ += fmt::format("{} {:<8} ", stamp, actionWords(action));
  appendForTerminal(buffer_, path.value_or(""));
  // An empty destination is treated as none here, whereas the JSON form still writes it as "".
  if (destPath && !destPath->empty()) {
    buffer_ += " -> ";
    appendForTerminal(buffer_, *destPath);
  }
  buffer_.push_back('\n');
}

// Repeats the write until all is taken, since one call may accept only part. A failure discards
// what is left, so a later flush with nothing new returns true: the caller has to act on the first
// false.
bool OutputLines::flush() {
  std::string_view rest = buffer_;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      buffer_.clear();
      return false;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  buffer_.clear();
  return true;
}

}  // namespace mirvanectl
