#pragma once
// Encoding of one kernel event record, as the clone delivers it and the daemon's
// decoder reads it (little-endian throughout):
//   u32 event type, u32 pid, then arguments (u16 type, u16 payload length, payload),
//   then the u16 terminator FSE_ARG_DONE (0xB33F) with no length after it.
// Path arguments are FSE_ARG_STRING with the path's bytes and one zero byte as payload.
// Pure functions, so the device, the decoder's tests and the benchmarks build the
// very same bytes.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "platform/fsevents/fsevents.h"

namespace platform {

// The longest path text a record can carry: the reader copies the text and its
// zero byte into a 4096-byte scratch area.
constexpr std::size_t kKernelPathMax = 4095;

// The largest message one read of the clone delivers.
constexpr std::size_t kKernelReadMax = 131072;

inline void appendLittleEndian16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

inline void appendLittleEndian32(std::string& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// A path can be carried when it fits the reader's scratch area and has no zero
// byte inside (the reader would cut it there).
inline bool kernelPathRepresentable(std::string_view path) {
  return path.size() <= kKernelPathMax && path.find('\0') == std::string_view::npos;
}

// Bytes of the record that appendKernelRecord would write for these paths.
inline std::size_t kernelRecordSize(std::span<const std::string_view> paths) {
  std::size_t size = 4 + 4 + 2;
  for (std::string_view path : paths) size += 4 + path.size() + 1;
  return size;
}

// Appends one record with a FSE_ARG_STRING argument per path, in order. A path
// that cannot be represented makes the whole record unrepresentable: nothing is
// appended and the result is false.
inline bool appendKernelRecord(std::string& out, uint32_t type, int32_t pid, std::span<const std::string_view> paths) {
  for (std::string_view path : paths)
    if (!kernelPathRepresentable(path)) return false;
  out.reserve(out.size() + kernelRecordSize(paths));
  appendLittleEndian32(out, type);
  appendLittleEndian32(out, static_cast<uint32_t>(pid));
  for (std::string_view path : paths) {
    appendLittleEndian16(out, FSE_ARG_STRING);
    appendLittleEndian16(out, static_cast<uint16_t>(path.size() + 1));
    out.append(path);
    out.push_back('\0');
  }
  appendLittleEndian16(out, FSE_ARG_DONE);
  return true;
}

inline bool appendKernelRecord(std::string& out, uint32_t type, int32_t pid,
                               std::initializer_list<std::string_view> paths) {
  return appendKernelRecord(out, type, pid, std::span<const std::string_view>(paths.begin(), paths.size()));
}

// One record on its own; empty when a path cannot be represented.
inline std::string kernelRecord(uint32_t type, int32_t pid, std::initializer_list<std::string_view> paths) {
  std::string out;
  appendKernelRecord(out, type, pid, paths);
  return out;
}

}  // namespace platform
