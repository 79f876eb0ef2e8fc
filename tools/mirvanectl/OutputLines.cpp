/*
 * Turns values and event records into lines of text in one buffer, which flush() then writes to
 * standard output. Records come either as MessagePack bytes, read one by one, or as decoded
 * values; both ways ask the filter first, and appendRecord writes the JSON or the terminal form by
 * format_. Other values go through appendJson. Since nothing leaves the buffer before flush(), a
 * list that proves unreadable halfway can still be taken back.
 */
#include "OutputLines.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string_view>

#include <fmt/format.h>

#include "platform/Foundation/NSString.h"
#include "tools/daemon-session/DaemonSession.h"

namespace mirvanectl {

namespace {

// Both the order in which appendJson writes these keys and the set it skips afterwards.
// appendRecord spells out the same order by hand, so the two must change together.
constexpr std::string_view kRecordKeys[] = {"action", "path", "destPath"};

// Copies runs of ordinary bytes in one piece: `plain` is where the run not yet copied starts. For
// a, newline, b the loop copies "a" at i = 1, writes \n and sets `plain` to 2; the append after
// the loop brings "b". Bytes from 0x80 up go out as they came.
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
      return fmt::format("action {}", action);
  }
}

// Code points that change how a line reads without being seen: the bidirectional
// embeddings, overrides, isolates and marks.
bool isInvisibleControl(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Needs one whole sequence that sequenceLength has accepted, as it checks nothing itself. The
// bytes e2 80 ae give 0x2 << 12 | 0x00 << 6 | 0x2e, which is U+202E.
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
  // The lead byte only proposes a length. A continuation byte (0x80 to 0xbf) proposes none, a
  // sequence cut off by the end of the text is turned down below, and a lead such as 0xff, which
  // proposes 4, is left for isValidUTF8 to refuse.
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
  if (length == 0 || length > text.size() - at) return 0;
  return platform::isValidUTF8(text.substr(at, length)) ? length : 0;
}

}  // namespace

// Works on code points, not bytes, because a control such as U+009B is two harmless-looking bytes
// (c2 9b) in UTF-8. After an invalid byte it moves on by one only, so that the next byte is tried
// as a lead: ff 41 becomes \xffA.
void appendForTerminal(std::string& out, std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = sequenceLength(text, at);
    if (length == 0) {  // not UTF-8: the byte itself, never sent raw (0x9b is a CSI)
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[at]));
      ++at;
      continue;
    }
    char32_t c = decode(text.substr(at, length));
    // Doubled so that a name holding a backslash and an n does not look like one holding a
    // newline.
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
      // The record keys that are present go first; the second loop must skip them, or they would
      // appear twice.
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

std::optional<std::size_t> OutputLines::addEncodedRecords(std::span<const std::uint8_t> bytes, std::size_t limit,
                                                          const RecordFilter* filter) {
  mirvanetools::RecordReader reader(bytes);
  const std::size_t start = buffer_.size();
  std::size_t written = 0;
  mirvanetools::PulledRecord record;
  // The limit is tested before reading, so nothing is read past the last record wanted. It counts
  // records written, not read: with limit 2 and the second of three records filtered out, the
  // first and third are written.
  while ((limit == 0 || written < limit) && reader.next(record)) {
    if (filter != nullptr && !(*filter)(record.path, record.destPath)) continue;
    appendRecord(record.action, record.path, record.destPath);
    ++written;
  }
  // Cuts off just the lines of this call; what the buffer held before `start` stays.
  if (!reader.problem().empty()) {
    buffer_.resize(start);
    return std::nullopt;
  }
  return written;
}

void OutputLines::add(const platform::Value& value) {
  appendJson(buffer_, value);
  buffer_.push_back('\n');
}

bool OutputLines::addRecord(const platform::Value& record, const RecordFilter* filter) {
  // nullopt stands for three cases alike: the record is not a dictionary, lacks the key, or holds
  // something other than a string there.
  auto text = [&](const char* key) -> std::optional<std::string_view> {
    auto it = record.is_object() ? record.find(key) : record.end();
    if (!record.is_object() || it == record.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
  };
  std::optional<std::string_view> path = text("path"), destPath = text("destPath");
  // Asked before the shape of the record is looked at, so a record of unknown shape can be turned
  // away too, on two absent texts.
  if (filter != nullptr && !(*filter)(path, destPath)) return false;
  auto action = record.is_object() ? record.find("action") : record.end();
  // JSON output takes this way as well, because add() keeps keys that appendRecord would drop.
  if (format_ == RecordFormat::json || !record.is_object() || action == record.end() || !action->is_number_integer()) {
    add(record);  // as it came: a shape of record this side does not know is shown whole
    return true;
  }
  appendRecord(action->get<std::int64_t>(), path, destPath);
  return true;
}

void OutputLines::appendRecord(std::int64_t action, std::optional<std::string_view> path,
                               std::optional<std::string_view> destPath) {
  // An absent text leaves its key out instead of giving null: action 1 with only a path is
  // {"action":1,"path":"/a"}.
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
  // The words are padded to 8 columns so that paths line up; longer ones, such as "action 12",
  // push the path along and are not cut.
  buffer_ += fmt::format("{} {:<8} ", stamp, actionWords(action));
  appendForTerminal(buffer_, path.value_or(""));
  // An empty destination counts as none here, while the JSON form above writes it as "".
  if (destPath && !destPath->empty()) {
    buffer_ += " -> ";
    appendForTerminal(buffer_, *destPath);
  }
  buffer_.push_back('\n');
}

// One write may take only part of the buffer, so the loop goes on with the rest. With SIGPIPE
// ignored in main, a closed pipe arrives here as an error. The buffer is emptied on failure too,
// so a later flush() with nothing added answers true: the caller must act on the first false.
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
