#include "platform/Foundation/NSPropertyList.h"
#include "platform/posix/FileDescriptor.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace platform {

namespace {

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Characters XML 1.0 can carry (its Char production), over valid UTF-8 only. Raw
// bytes that are not UTF-8 would make the whole file unreadable to a conforming
// parser, and a control character cannot be written even as a character reference.
void checkXMLText(const std::string& text, std::string_view where) {
  auto bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t rest = static_cast<utf8proc_ssize_t>(text.size());
  while (rest > 0) {
    utf8proc_int32_t code = 0;
    utf8proc_ssize_t length = utf8proc_iterate(bytes, rest, &code);
    if (length < 0) throw NSException(fmt::format("{}: text is not valid UTF-8", where));
    bool allowed = code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code != 0xFFFE && code != 0xFFFF);
    if (!allowed) {
      throw NSException(fmt::format("{}: character U+{:04X} cannot be written in a property list", where, code));
    }
    bytes += length;
    rest -= length;
  }
}

std::string childPath(std::string_view parent, std::string_view key) {
  return parent.empty() ? std::string(key) : fmt::format("{}/{}", parent, key);
}

PlistPtr toPlist(const Value& value, const std::string& where) {
  std::string name = where.empty() ? std::string("top level") : where;
  switch (value.type()) {
    case Value::value_t::object: {
      PlistPtr dict(plist_new_dict());
      for (const auto& [key, item] : value.items()) {
        // The key itself stays out of the reason: it is the part that cannot be shown.
        checkXMLText(key, fmt::format("key in {}", name));
        // The dictionary takes ownership of the item.
        plist_dict_set_item(dict.get(), key.c_str(), toPlist(item, childPath(where, key)).release());
      }
      return dict;
    }
    case Value::value_t::array: {
      PlistPtr array(plist_new_array());
      for (size_t i = 0; i < value.size(); ++i) {
        plist_array_append_item(array.get(), toPlist(value[i], childPath(where, std::to_string(i))).release());
      }
      return array;
    }
    case Value::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      checkXMLText(text, fmt::format("value {}", name));
      return PlistPtr(plist_new_string(text.c_str()));
    }
    case Value::value_t::boolean:
      return PlistPtr(plist_new_bool(value.get<bool>() ? 1 : 0));
    case Value::value_t::number_integer:
      // libplist keeps integers as 64 bits and writes them back signed.
      return PlistPtr(plist_new_uint(static_cast<uint64_t>(value.get<int64_t>())));
    case Value::value_t::number_unsigned: {
      auto number = value.get<uint64_t>();
      if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        throw NSException(fmt::format("value {}: integer {} is too large for a property list", name, number));
      }
      return PlistPtr(plist_new_uint(number));
    }
    case Value::value_t::number_float:
      return PlistPtr(plist_new_real(value.get<double>()));
    default:
      throw NSException(fmt::format("value {}: {} has no property-list form", name, value.type_name()));
  }
}

// Deeper than any property list of ours. libplist builds, and frees, a tree
// recursively, without a bound of its own: a deeper list is refused before it is
// handed over, so that neither libplist nor the conversion below exhausts the stack.
constexpr int kMaxDepth = 256;
// The most values a binary list may expand into, far more than any list of ours
// holds. Its objects can be referenced more than once, and libplist copies each
// reference out: a few hundred bytes of lists that each hold the next one twice
// would expand into billions of values.
constexpr std::uint64_t kMaxBinaryValues = 8192;

// How deeply the dictionaries and arrays of an XML list nest, over-counted rather
// than under: any "<dict" or "<array" tag that does not close itself opens a level,
// even one in a comment.
int xmlNestingDepth(std::string_view data) {
  int depth = 0, deepest = 0;
  for (std::size_t at = data.find('<'); at != std::string_view::npos; at = data.find('<', at + 1)) {
    std::string_view tag = data.substr(at + 1);
    bool closing = !tag.empty() && tag.front() == '/';
    if (closing) tag.remove_prefix(1);
    std::size_t name = tag.starts_with("dict") ? 4 : tag.starts_with("array") ? 5 : 0;
    if (name == 0 || (tag.size() > name && std::isalnum(static_cast<unsigned char>(tag[name])))) continue;
    if (closing) {
      depth = std::max(depth - 1, 0);
      continue;
    }
    std::size_t end = tag.find('>');
    if (end != std::string_view::npos && end > 0 && tag[end - 1] == '/') continue;
    deepest = std::max(deepest, ++depth);
  }
  return deepest;
}

// The objects of a binary list ("bplist00"), as far as it takes to know whether
// libplist can be handed it: how deeply its values nest, how many values it expands
// into, and whether a text holds a NUL (libplist aborts the process on a key with
// one). Anything this cannot follow is refused, as libplist would refuse it too.
class BinaryListCheck {
 public:
  explicit BinaryListCheck(std::string_view data)
      : data_(reinterpret_cast<const std::uint8_t*>(data.data())), size_(data.size()) {}

  // nullopt when libplist may read it; else why not.
  std::optional<std::string> problem() {
    if (size_ < 8 + 32) return "binary property list too short";
    const std::uint8_t* trailer = data_ + size_ - 32;
    offsetSize_ = trailer[6];
    refSize_ = trailer[7];
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8)
      return "binary property list has a bad trailer";
    count_ = number(trailer + 8, 8);
    std::uint64_t top = number(trailer + 16, 8);
    table_ = number(trailer + 24, 8);
    if (top >= count_ || table_ < 8 || table_ >= size_ - 32 || count_ > (size_ - 32 - table_) / offsetSize_)
      return "binary property list has a bad offset table";
    // Per object, once its values are known: how deep it nests and how many values
    // it expands into. Followed without recursion; a reference back up is a cycle.
    enum : std::uint8_t { kUnseen, kOpen, kDone };
    std::vector<std::uint8_t> state(count_, kUnseen);
    std::vector<std::uint64_t> depth(count_, 0), values(count_, 0);
    struct Frame {
      std::uint64_t object;
      std::vector<std::uint64_t> children;
      std::size_t next = 0;
    };
    std::vector<Frame> stack;
    auto open = [&](std::uint64_t object) -> std::optional<std::string> {
      std::vector<std::uint64_t> children;
      if (auto why = inspect(object, children)) return why;
      state[object] = kOpen;
      stack.push_back(Frame{object, std::move(children)});
      if (stack.size() > kMaxDepth + 1) return fmt::format("property list nested deeper than {} levels", kMaxDepth);
      return std::nullopt;
    };
    if (auto why = open(top)) return why;
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next < frame.children.size()) {
        std::uint64_t child = frame.children[frame.next++];
        if (state[child] == kOpen) return "binary property list refers to itself";
        if (state[child] == kUnseen)
          if (auto why = open(child)) return why;
        continue;
      }
      std::uint64_t deepest = 0, total = 1;
      for (std::uint64_t child : frame.children) {
        deepest = std::max(deepest, depth[child] + 1);
        total = std::min(total + values[child], kMaxBinaryValues + 1);
      }
      depth[frame.object] = deepest;
      values[frame.object] = total;
      state[frame.object] = kDone;
      stack.pop_back();
    }
    if (depth[top] > kMaxDepth) return fmt::format("property list nested deeper than {} levels", kMaxDepth);
    if (values[top] > kMaxBinaryValues)
      return fmt::format("binary property list expands into more than {} values", kMaxBinaryValues);
    return std::nullopt;
  }

 private:
  // A big-endian number of `bytes` bytes (1 to 8).
  static std::uint64_t number(const std::uint8_t* at, std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value = value << 8 | at[i];
    return value;
  }

  // The object's values (for a dictionary: keys, then values), and a NUL in its text.
  std::optional<std::string> inspect(std::uint64_t object, std::vector<std::uint64_t>& children) const {
    std::uint64_t offset = number(data_ + table_ + object * offsetSize_, offsetSize_);
    if (offset < 8 || offset >= table_) return "binary property list has an object outside its data";
    std::uint8_t marker = data_[offset];
    std::uint8_t kind = marker >> 4;
    switch (kind) {
      case 0x0:  // null, booleans; integers, reals, dates, data, uids
      case 0x1:
      case 0x2:
      case 0x3:
      case 0x4:
      case 0x8:
        return std::nullopt;
      case 0x5:  // text: ASCII, UTF-16
      case 0x6:
      case 0xA:  // array, set, dictionary
      case 0xC:
      case 0xD:
        break;
      default:
        return fmt::format("binary property list holds an object of unknown kind 0x{:x}", marker);
    }
    // The count: in the marker, or in an integer object after it.
    std::uint64_t length = marker & 0xF;
    std::uint64_t start = offset + 1;
    if (length == 0xF) {
      if (start >= table_ || data_[start] >> 4 != 0x1 || (data_[start] & 0xF) > 3)
        return "binary property list has a bad length";
      std::size_t bytes = std::size_t{1} << (data_[start] & 0xF);
      if (start + 1 + bytes > table_) return "binary property list has a bad length";
      length = number(data_ + start + 1, bytes);
      start += 1 + bytes;
    }
    std::uint64_t room = table_ - start;
    if (kind == 0x5 || kind == 0x6) {
      std::uint64_t unit = kind == 0x5 ? 1 : 2;
      if (length > room / unit) return "binary property list has a text past its data";
      for (std::uint64_t i = 0; i < length; ++i) {
        const std::uint8_t* at = data_ + start + i * unit;
        if (at[0] == 0 && (unit == 1 || at[1] == 0)) return "binary property list holds a NUL character in a text";
      }
      return std::nullopt;
    }
    std::uint64_t refs = kind == 0xD ? 2 * length : length;
    if (length > room / refSize_ || refs > room / refSize_) return "binary property list has a list past its data";
    children.reserve(refs);
    for (std::uint64_t i = 0; i < refs; ++i) {
      std::uint64_t child = number(data_ + start + i * refSize_, refSize_);
      if (child >= count_) return "binary property list refers to a missing object";
      children.push_back(child);
    }
    return std::nullopt;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offsetSize_ = 0, refSize_ = 0;
  std::uint64_t count_ = 0, table_ = 0;
};

Value fromPlist(plist_t node, int depth = 0) {
  if (depth > kMaxDepth) throw NSException(fmt::format("property list nested deeper than {} levels", kMaxDepth));
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      Value dict = Value::object();
      plist_dict_iter iter = nullptr;
      plist_dict_new_iter(node, &iter);
      while (true) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, iter, &key, &item);
        if (item == nullptr) {
          std::free(key);
          break;
        }
        std::string keyText(key != nullptr ? key : "");
        std::free(key);
        try {
          dict[keyText] = fromPlist(item, depth + 1);
        } catch (...) {
          std::free(iter);
          throw;
        }
      }
      std::free(iter);
      return dict;
    }
    case PLIST_ARRAY: {
      Value array = Value::array();
      for (uint32_t i = 0; i < plist_array_get_size(node); ++i)
        array.push_back(fromPlist(plist_array_get_item(node, i), depth + 1));
      return array;
    }
    case PLIST_STRING: {
      uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      return Value(std::string(text != nullptr ? text : "", text != nullptr ? length : 0));
    }
    case PLIST_BOOLEAN: {
      uint8_t flag = 0;
      plist_get_bool_val(node, &flag);
      return Value(flag != 0);
    }
    case PLIST_UINT: {
      uint64_t number = 0;
      plist_get_uint_val(node, &number);
      return Value(static_cast<int64_t>(number));
    }
    case PLIST_REAL: {
      double number = 0;
      plist_get_real_val(node, &number);
      return Value(number);
    }
    default:
      throw NSException("property list holds a value (date, data or uid) that has no Value form");
  }
}

std::string systemReason(int error) { return std::strerror(error); }

void writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw NSException(fmt::format("cannot write {}: {}", path, systemReason(errno)));
    }
    data.remove_prefix(static_cast<size_t>(written));
  }
}

// A fresh name beside `path`; the caller creates it with O_EXCL, so a name that
// someone else took (or planted as a link) is never opened.
std::string temporaryName(const std::string& path) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char random[8];
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    throw NSException(fmt::format("cannot write {}: no random bytes for a temporary name", path));
  }
  std::filesystem::path target(path);
  std::string name = "." + target.filename().string() + ".";
  for (unsigned char byte : random) name += kAlphabet[byte % (sizeof kAlphabet - 1)];
  return (target.parent_path() / name).string();
}

void writeAtomically(std::string_view data, const std::string& path, std::optional<mode_t> permissions) {
  std::string temporary;
  FileDescriptor fd;
  // The temporary file has its final mode from its first byte: created with it, and
  // given it again on the descriptor (the umask may have taken bits away) before
  // anything is written. It is never more open than the file it becomes, so nobody
  // can hold a descriptor to it that the final file would not have given them; and
  // its mode never changes once it holds data or has taken its name.
  for (int attempt = 0; !fd.valid(); ++attempt) {
    temporary = temporaryName(path);
    fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    permissions ? *permissions : 0666));
    if (!fd.valid() && (errno != EEXIST || attempt == 100)) {
      throw NSException(fmt::format("cannot write {}: {}", path, systemReason(errno)));
    }
  }
  try {
    if (permissions && ::fchmod(fd.get(), *permissions) != 0)
      throw NSException(fmt::format("cannot write {}: {}", path, systemReason(errno)));
    writeAll(fd.get(), data, path);
    if (::fsync(fd.get()) != 0) throw NSException(fmt::format("cannot write {}: {}", path, systemReason(errno)));
    if (fd.close() != 0) throw NSException(fmt::format("cannot write {}: {}", path, systemReason(errno)));
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
      throw NSException(fmt::format("cannot write {}: {}", path, systemReason(errno)));
    }
  } catch (...) {
    fd.reset();
    ::unlink(temporary.c_str());
    throw;
  }
}

void writeInPlace(std::string_view data, const std::string& path, std::optional<mode_t> permissions) {
  // O_NONBLOCK so that a FIFO planted at the path cannot stall the open.
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                           permissions ? *permissions : 0666));
  if (!fd.valid()) throw NSException(fmt::format("cannot write {}: {}", path, systemReason(errno)));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) throw NSException(fmt::format("cannot write {}: {}", path, systemReason(errno)));
  if (!S_ISREG(status.st_mode)) throw NSException(fmt::format("cannot write {}: not a regular file", path));
  if (permissions && ::fchmod(fd.get(), *permissions) != 0)
    throw NSException(fmt::format("cannot write {}: {}", path, systemReason(errno)));
  writeAll(fd.get(), data, path);
  if (fd.close() != 0) throw NSException(fmt::format("cannot write {}: {}", path, systemReason(errno)));
}

}  // namespace

std::string NSPropertyListSerialization::dataWithPropertyList(const Value& plist) {
  PlistPtr root = toPlist(plist, "");
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root.get(), &xml, &length);
  if (xml == nullptr) throw NSException("property list could not be serialised");
  std::string raw(xml, length);
  plist_to_xml_free(xml);

  // libplist writes a carriage return in text as the raw byte. Its own layout uses
  // only line feeds and tabs, so every raw carriage return here is string or key text.
  std::string data;
  data.reserve(raw.size());
  for (char c : raw) {
    if (c == '\r') {
      data += "&#13;";
    } else {
      data += c;
    }
  }
  return data;
}

Value NSPropertyListSerialization::propertyListWithData(std::string_view data) {
  if (data.size() > std::numeric_limits<uint32_t>::max()) throw NSException("property list data too large");
  if (plist_is_binary(data.data(), static_cast<uint32_t>(data.size()))) {
    if (auto why = BinaryListCheck(data).problem()) throw NSException(*why);
  } else if (xmlNestingDepth(data) > kMaxDepth) {
    throw NSException(fmt::format("property list nested deeper than {} levels", kMaxDepth));
  }
  plist_t parsed = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &parsed);
  if (parsed == nullptr) throw NSException("data is not a property list");
  PlistPtr root(parsed);
  return fromPlist(root.get());
}

void writeDataToFile(std::string_view data, const std::string& path, bool atomically,
                     std::optional<mode_t> permissions) {
  if (atomically) {
    writeAtomically(data, path, permissions);
  } else {
    writeInPlace(data, path, permissions);
  }
}

void writePropertyListToFile(const Value& plist, const std::string& path, bool atomically) {
  writeDataToFile(NSPropertyListSerialization::dataWithPropertyList(plist), path, atomically);
}

}  // namespace platform
