/*
 * Turns values into compact JSON and gathers them, one per line, in a buffer that goes to standard
 * output when flushed. JsonLines::add hands its value to appendJson, which walks arrays and
 * objects by recursion and sends strings and keys through appendString. Nothing is written until
 * flush is called, and flush leaves the buffer empty whether it succeeds or fails.
 */
#include "JsonLines.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace mirvanectl {

namespace {

constexpr std::string_view kRecordKeys[] = {"action", "path", "destPath"};

// Copies runs of ordinary bytes in one piece, with `plain` marking where the current run starts.
// For a"b the quote at index 1 flushes a, writes \" and sets `plain` to 2, and the append after
// the loop adds b. Bytes from 0x80 up pass unchanged.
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
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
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

}  // namespace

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
      for (auto key : kRecordKeys)
        if (auto it = value.find(key); it != value.end()) member(it.key(), *it);
      // The second pass skips the keys the first one wrote, so that no member appears twice.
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

void JsonLines::add(const platform::Value& value) {
  appendJson(buffer_, value);
  buffer_.push_back('\n');
}

// One write may take only part of the text, so the loop goes on with the rest. On an error other
// than EINTR the unwritten text is dropped.
bool JsonLines::flush() {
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
