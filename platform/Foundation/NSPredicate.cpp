/*
 * Builds the watch filter's terms and tests folded texts against them. A term's value is folded
 * when comparison makes it, while evaluateWithObject compares bytes and so relies on keys that
 * already went through foldForComparison. Combined filters are one flat list of terms, and the
 * first that holds decides.
 */
#include "platform/Foundation/NSPredicate.h"

#include <utf8proc.h>

#include <cstdlib>
#include <cstring>

namespace platform {

bool isAscii(std::string_view text) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t size = text.size();
  size_t i = 0;
  // Checks eight bytes at a time for a set high bit; memcpy keeps the read valid at any alignment.
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    if (word & 0x8080808080808080ULL) return false;
  }
  for (; i < size; ++i)
    if (bytes[i] & 0x80) return false;
  return true;
}

std::string foldForComparison(std::string_view text) {
  if (isAscii(text)) {
    std::string folded(text);
    for (char& c : folded)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return folded;
  }
  utf8proc_uint8_t* result = nullptr;
  auto options =
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD | UTF8PROC_STRIPMARK);
  // On success utf8proc allocates the result, which is freed here once copied.
  utf8proc_ssize_t length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                         static_cast<utf8proc_ssize_t>(text.size()), &result, options);
  if (length < 0) return std::string(text);  // not UTF-8: compare the bytes as they are
  std::string folded(reinterpret_cast<char*>(result), static_cast<size_t>(length));
  std::free(result);
  return folded;
}

std::shared_ptr<const NSPredicate> NSPredicate::comparison(Key key, Test test, std::string_view value) {
  auto predicate = std::make_shared<NSPredicate>();
  predicate->terms_.push_back(Term{key, test, foldForComparison(value)});
  return predicate;
}

std::shared_ptr<const NSPredicate> NSPredicate::orPredicateWithSubpredicates(
    const std::vector<std::shared_ptr<const NSPredicate>>& subpredicates) {
  auto predicate = std::make_shared<NSPredicate>();
  // The terms are copied, so the new predicate does not depend on its subpredicates afterwards.
  for (const auto& sub : subpredicates)
    predicate->terms_.insert(predicate->terms_.end(), sub->terms_.begin(), sub->terms_.end());
  return predicate;
}

bool NSPredicate::evaluateWithObject(const FoldedKeys& keys) const {
  for (const Term& term : terms_) {
    const std::optional<std::string>& text = term.key == Key::path ? keys.path : keys.destPath;
    if (!text) continue;  // a test on a missing key does not hold
    // The prefix test works on bytes, not path components: "/tmp/a" also matches "/tmp/ab", and an
    // empty value matches any key that is present.
    const std::string& value = term.foldedValue;
    if (term.test == Test::equals) {
      if (*text == value) return true;
    } else if (text->size() >= value.size() && std::memcmp(text->data(), value.data(), value.size()) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace platform
