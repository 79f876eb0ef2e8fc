/*
 * Writes kernel event records byte by byte and reads such bytes back, so tests can both feed a
 * parser and check an encoder. A record is a type and a process number of four bytes each, then
 * arguments, then a two-byte end mark; numbers are little-endian. The builder can also produce
 * malformed records on purpose, whereas the reader rejects a whole buffer if any part is
 * malformed.
 */
#include "KernelRecords.h"

#include <stdexcept>

namespace testsupport {

KernelBuffer& KernelBuffer::event(uint32_t type, int32_t pid) { return u32(type).u32(static_cast<uint32_t>(pid)); }

// Path arguments get a closing NUL that counts in the length: "/a" is written with length 3, so
// the longest path is 65534 bytes.
KernelBuffer& KernelBuffer::arg(uint16_t type, std::string_view payload) {
  if (type != FSE_ARG_STRING && type != FSE_ARG_VNODE) return rawArg(type, payload);
  std::string path(payload);
  path.push_back('\0');
  return rawArg(type, path);
}

KernelBuffer& KernelBuffer::rawArg(uint16_t type, std::string_view payload) {
  // Checked before the cast, which would turn a size of 65536 into a length of 0.
  if (payload.size() > 0xFFFF) throw std::invalid_argument("argument payload longer than 65535 bytes");
  return argWithLength(type, static_cast<uint16_t>(payload.size()), payload);
}

// The declared length is not compared with the payload, so a test can claim 10 bytes and supply 3.
KernelBuffer& KernelBuffer::argWithLength(uint16_t type, uint16_t declaredLength, std::string_view payload) {
  return u16(type).u16(declaredLength).raw(payload);
}

// The end mark has no length field, which is why the reader tests for it before reading one.
KernelBuffer& KernelBuffer::done() { return u16(FSE_ARG_DONE); }

KernelBuffer& KernelBuffer::record(uint32_t type, int32_t pid, std::initializer_list<std::string_view> paths) {
  if (!platform::appendKernelRecord(bytes_, type, pid, paths))
    throw std::invalid_argument("a path that a kernel record cannot carry");
  return *this;
}

KernelBuffer& KernelBuffer::u16(uint16_t value) {
  platform::appendLittleEndian16(bytes_, value);
  return *this;
}

KernelBuffer& KernelBuffer::u32(uint32_t value) {
  platform::appendLittleEndian32(bytes_, value);
  return *this;
}

KernelBuffer& KernelBuffer::raw(std::string_view bytes) {
  bytes_.append(bytes);
  return *this;
}

namespace {
uint32_t le(std::string_view bytes, std::size_t at, int width) {
  uint32_t value = 0;
  // Going through unsigned char keeps bytes above 0x7F from sign-extending over the higher ones;
  // 0x34 0x12 gives 0x1234. Callers check the bounds first.
  for (int i = 0; i < width; ++i) value |= uint32_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}
}  // namespace

// Empty input gives an empty list, not nullopt; a record cut off before its end mark gives
// nullopt, even after complete ones.
std::optional<std::vector<KernelRecordView>> readKernelRecords(std::string_view bytes) {
  std::vector<KernelRecordView> records;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 8) return std::nullopt;
    KernelRecordView record{le(bytes, at, 4), static_cast<int32_t>(le(bytes, at + 4, 4)), {}};
    at += 8;
    while (true) {
      if (bytes.size() - at < 2) return std::nullopt;
      uint16_t type = static_cast<uint16_t>(le(bytes, at, 2));
      if (type == FSE_ARG_DONE) {
        at += 2;
        break;
      }
      if (bytes.size() - at < 4) return std::nullopt;
      std::size_t length = le(bytes, at + 2, 2);
      // Subtracting from what is left cannot wrap, since the check above ensured four bytes.
      if (bytes.size() - at - 4 < length) return std::nullopt;
      std::string_view payload = bytes.substr(at + 4, length);
      if (type == FSE_ARG_STRING || type == FSE_ARG_VNODE) {
        // The last byte must be NUL, yet the path ends at the first one: "/a\0b\0" is read as
        // "/a". Arguments of other types are skipped unread.
        if (payload.empty() || payload.back() != '\0') return std::nullopt;
        record.paths.emplace_back(payload.substr(0, payload.find('\0')));
      }
      at += 4 + length;
    }
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace testsupport
