#include "platform/Foundation/NSPropertyList.h"
#include "platform/posix/FileDescriptor.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>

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

Value fromPlist(plist_t node) {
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
          dict[keyText] = fromPlist(item);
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
        array.push_back(fromPlist(plist_array_get_item(node, i)));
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

// The process's file-mode creation mask, read without changing it (umask() would
// change it for every thread for a moment).
mode_t currentUmask() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  unsigned int mask = 022;
  if (status != nullptr) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr)
      if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
    std::fclose(status);
  }
  return static_cast<mode_t>(mask & 0777);
}

void writeAtomically(std::string_view data, const std::string& path, std::optional<mode_t> permissions) {
  std::string temporary;
  FileDescriptor fd;
  // Private while it is written: whatever the umask, nobody else can open the
  // temporary file, and so nobody holds it open for writing once it has become `path`.
  for (int attempt = 0; !fd.valid(); ++attempt) {
    temporary = temporaryName(path);
    fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() && (errno != EEXIST || attempt == 100)) {
      throw NSException(fmt::format("cannot write {}: {}", path, systemReason(errno)));
    }
  }
  try {
    writeAll(fd.get(), data, path);
    // The final mode, set on the descriptor before the file takes its name.
    mode_t mode = permissions ? *permissions : (0666 & ~currentUmask());
    if (::fchmod(fd.get(), mode) != 0) throw NSException(fmt::format("cannot write {}: {}", path, systemReason(errno)));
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
                           permissions ? 0600 : 0666));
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
