#pragma once
// The watch filter: an OR of (key, test, folder) terms, compared without regard to
// letter case and diacritics. Strings are folded once (foldForComparison) and the
// tests then work on plain bytes: a term's folder is folded when the term is made,
// a record's texts once per batch by whoever evaluates (never once per term).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Case and diacritic folding ([cd]): Unicode case folding, compatibility-free
// composition, marks stripped. ASCII text takes a fast path with the same result.
std::string foldForComparison(std::string_view text);
bool isAscii(std::string_view text);

// The texts that a filter looks at, already folded; nullopt for an absent key.
struct FoldedKeys {
  std::optional<std::string> path;
  std::optional<std::string> destPath;
};

class NSPredicate {
 public:
  enum class Key { path, destPath };
  enum class Test { beginsWith, equals };  // BEGINSWITH[cd], ==[cd]
  struct Term {
    Key key;
    Test test;
    std::string foldedValue;
  };

  // "(key BEGINSWITH[cd] %@)" / "(key ==[cd] %@)" with `value` as a constant.
  static std::shared_ptr<const NSPredicate> comparison(Key key, Test test, std::string_view value);
  // The OR of the subpredicates; the OR of none holds for nothing.
  static std::shared_ptr<const NSPredicate> orPredicateWithSubpredicates(
      const std::vector<std::shared_ptr<const NSPredicate>>& subpredicates);

  bool evaluateWithObject(const FoldedKeys& keys) const;
  const std::vector<Term>& terms() const { return terms_; }

 private:
  std::vector<Term> terms_;
};

}  // namespace platform
