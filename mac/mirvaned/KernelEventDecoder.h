#pragma once
// Turns the bytes of one read of the kernel event stream into event records.
//
// Kernel event record: 32-bit type, 32-bit process id, arguments, then the 16-bit
// terminator FSE_ARG_DONE in place of the next argument's type. Argument: 16-bit
// type, 16-bit payload length, payload. Path arguments (FSE_ARG_VNODE,
// FSE_ARG_STRING) hold a text and a zero byte; other arguments are skipped.
//
// Everything here is bounded by the n valid bytes: an event, argument or payload
// that would run past them ends the buffer, and nothing of that event is reported.
#include <cstdint>
#include <functional>

#include "EventRecord.h"

// The longest path text: the scratch area is 4096 bytes, the text and its zero byte.
inline constexpr size_t kMaxPathTextBytes = 4095;

// Decodes buffer[0, n) and hands every record, in stream order, to `append`.
// Records already handed off stay when a later event ends the buffer.
void decodeKernelEvents(const uint8_t* buffer, int32_t n, const std::function<void(EventRecordRef)>& append);
