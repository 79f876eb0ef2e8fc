#pragma once
// What the platform's strings decide about bytes. A string is made from UTF-8
// bytes only when they are strict UTF-8; anything else gives no string at all.
#include <string_view>

namespace platform {

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF), as the
// platform's string decoding accepts it.
bool isValidUTF8(std::string_view text);

}  // namespace platform
