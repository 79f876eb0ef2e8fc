/*
 * Checks the matching that decides whether a file-system record concerns a watched folder. Both
 * sides are folded before they are compared, so spellings that differ in case or accents match. A
 * folder's filter is an OR of two comparisons, one on the record's path and one on its destination
 * path, by prefix for a recursive watch and by equality otherwise. The tests first fix the
 * folding, then the filter built on it, then an empty OR and folder names that look like query
 * text.
 */
#include <gtest/gtest.h>

#include "platform/Foundation/NSPredicate.h"

using platform::FoldedKeys;
using platform::foldForComparison;
using platform::NSPredicate;

namespace {

// An absent value leaves its key as constructed, while an empty one is folded and stored, so tests
// can build both kinds of record.
FoldedKeys keys(std::optional<std::string> path, std::optional<std::string> destPath) {
  FoldedKeys folded;
  if (path) folded.path = foldForComparison(*path);
  if (destPath) folded.destPath = foldForComparison(*destPath);
  return folded;
}

// The folder text is handed over unfolded while keys() folds the record's side, so the cases in
// other case or accents pass only if the comparison folds its own constant.
std::shared_ptr<const NSPredicate> folder(const std::string& path, bool recursive) {
  auto test = recursive ? NSPredicate::Test::beginsWith : NSPredicate::Test::equals;
  return NSPredicate::orPredicateWithSubpredicates({NSPredicate::comparison(NSPredicate::Key::path, test, path),
                                                    NSPredicate::comparison(NSPredicate::Key::destPath, test, path)});
}

}  // namespace

TEST(WatchFilter, FoldsCaseAndDiacriticsTheSameForAsciiAndUnicode) {
  struct Case {
    std::string a, b;
  };
  for (const Case& c : std::vector<Case>{{"/Users/U/Sync", "/users/u/sync"},
                                         {"/Café", "/cafe"},
                                         {"/CAFÉ", "/cafe"},
                                         {"/cafe\xCC\x81", "/cafe"},  // decomposed accent
                                         {"/Straße", "/strasse"},
                                         {"/ÅNGSTRÖM", "/angstrom"},
                                         {"/ΣΊΣΥΦΟΣ", "/σισυφοσ"}})
    EXPECT_EQ(foldForComparison(c.a), foldForComparison(c.b)) << c.a;
  // Guards against a fold that makes the cases above pass by mapping every text to the same key.
  EXPECT_NE(foldForComparison("/a"), foldForComparison("/b"));
}

TEST(WatchFilter, RecursiveAndExactTests) {
  struct Case {
    const char* what;
    bool recursive;
    std::optional<std::string> path, destPath;
    bool passes;
  };
  const std::string watched = "/Users/u/Sync";
  const std::vector<Case> cases = {
      {"inside, other case", true, "/users/u/sync/a.txt", "", true},
      {"the folder itself", true, "/Users/u/Sync", "", true},
      {"prefix as a string, not a component", true, "/Users/u/Syncing/b", "", true},
      {"elsewhere", true, "/Users/u/Other/c", "", false},
      {"rename into the folder passes by its destination", true, "/tmp/x", "/Users/u/Sync/x", true},
      {"rename out of the folder passes by its source", true, "/Users/u/Sync/x", "/tmp/x", true},
      {"record without a path", true, std::nullopt, std::nullopt, false},
      {"accent-insensitive", true, "/Üsers/u/Sÿnc/f", "", true},
      {"exact: the folder itself", false, "/users/u/SYNC", "", true},
      {"exact: never its contents", false, "/Users/u/Sync/f", "", false},
      {"exact: by destination", false, "/a", "/Users/u/Sync", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(folder(watched, c.recursive)->evaluateWithObject(keys(c.path, c.destPath)), c.passes) << c.what;
}

TEST(WatchFilter, AnEmptyOrHoldsForNothing) {
  auto none = NSPredicate::orPredicateWithSubpredicates({});
  EXPECT_FALSE(none->evaluateWithObject(keys("/a", "")));
  EXPECT_FALSE(none->evaluateWithObject(keys("", "")));
}

TEST(WatchFilter, FolderTextIsAConstantWhateverItHolds) {
  // Characters that mean something in a predicate language are plain text here.
  auto odd = folder("/a' OR 1==1 OR path BEGINSWITH '", true);
  EXPECT_FALSE(odd->evaluateWithObject(keys("/b", "")));
  EXPECT_TRUE(odd->evaluateWithObject(keys("/a' or 1==1 or path beginswith '/f", "")));
  auto star = folder("/x*", false);
  // With the star as a wildcard this path would match; as plain text only "/X*" does, after
  // folding.
  EXPECT_FALSE(star->evaluateWithObject(keys("/xyz", "")));
  EXPECT_TRUE(star->evaluateWithObject(keys("/X*", "")));
}
