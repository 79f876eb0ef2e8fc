#pragma once
#include <string_view>

namespace platform {

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF), as the
// platform's string decoding accepts it.
bool isValidUTF8(std::string_view text);

}  // namespace platform
