// libFuzzer target: any bytes as a property list file (XML or binary). What cannot be
// read is refused with an exception; what is read and can be written again must read
// back the same, so that a file written by one of our programs is never one that
// another of them refuses or reads differently.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Foundation/NSPropertyList.h"

namespace {

using platform::NSException;
using platform::NSPropertyListSerialization;
using platform::Value;

// Equal, with a real that is not a number equal to itself.
bool same(const Value& a, const Value& b) {
  if (a.is_number_float() && b.is_number_float()) {
    double x = a.get<double>(), y = b.get<double>();
    return x == y || (std::isnan(x) && std::isnan(y));
  }
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Value value;
  try {
    value = NSPropertyListSerialization::propertyListWithData(bytes);
  } catch (const NSException&) {
    return 0;
  }
  std::string written;
  try {
    written = NSPropertyListSerialization::dataWithPropertyList(value);
  } catch (const NSException&) {
    return 0;  // text that XML cannot carry (read from a binary list) is refused on the way out
  }
  Value again;
  try {
    again = NSPropertyListSerialization::propertyListWithData(written);
  } catch (const NSException&) {
    __builtin_trap();  // we wrote what we cannot read
  }
  if (!same(value, again)) __builtin_trap();
  return 0;
}
