#pragma once
#include <cstddef>
#include <string_view>

#include "platform/Foundation/NSString.h"

namespace platform {

// Length of the valid UTF-8 sequence that starts at text[at], or 0 when it is not one.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at);

}  // namespace platform
