/*
 * Validates UTF-8 by measuring one sequence at a time from its lead byte; the whole-string check
 * advances by each length until the end or a 0.
 */
#include "platform/linux/text/UTF8.h"

#include <cstdint>
#include <cstring>

namespace platform {

// Needs i < s.size(), since the lead byte is read before any length check.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  std::size_t n = s.size() - i;
  if (c < 0x80) return 1;
  // 0xc0 and 0xc1 are left out: they could only start overlong forms of ASCII.
  if (c >= 0xc2 && c <= 0xdf) return (n >= 2 && (byte(i + 1) & 0xc0) == 0x80) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (n < 3) return 0;
    unsigned char c1 = byte(i + 1);
    if ((c1 & 0xc0) != 0x80 || (byte(i + 2) & 0xc0) != 0x80) return 0;
    if (c == 0xe0 && c1 < 0xa0) return 0;   // overlong
    if (c == 0xed && c1 >= 0xa0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (n < 4) return 0;
    unsigned char c1 = byte(i + 1);
    if ((c1 & 0xc0) != 0x80 || (byte(i + 2) & 0xc0) != 0x80 || (byte(i + 3) & 0xc0) != 0x80) return 0;
    if (c == 0xf0 && c1 < 0x90) return 0;   // overlong
    if (c == 0xf4 && c1 >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

bool isValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Paths are mostly ASCII: skip eight plain bytes at a time.
    while (i + 8 <= s.size()) {
      std::uint64_t chunk;
      std::memcpy(&chunk, s.data() + i, 8);
      // Tests the top bit of all eight bytes, so byte order doesn't matter.
      if (chunk & 0x8080808080808080ull) break;
      i += 8;
    }
    // After 16 ASCII bytes i is 16, already past the last byte.
    if (i >= s.size()) break;
    std::size_t length = utf8SequenceLength(s, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace platform
