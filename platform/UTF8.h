#pragma once
#include <cstddef>
#include <string_view>

namespace platform {

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF), as the
// platform's string decoding accepts it.
bool isValidUTF8(std::string_view text);

// Length of the valid UTF-8 sequence that starts at text[at], or 0 when it is not one.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at);

}  // namespace platform
