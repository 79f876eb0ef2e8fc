// The index of watched folders answers, for every record, exactly the queues whose
// filters hold for it, in queue order: checked against the filters themselves on
// tables of folders and on random ones.
#include <gtest/gtest.h>

#include <random>

#include "FilterIndex.h"

using platform::FoldedKeys;
using platform::foldForComparison;
using platform::NSPredicate;

namespace {

struct Folder {
  std::string path;
  bool recursive;
};

// A filter as the registry builds it: two terms for each folder.
FilterIndex::Filter filterOf(const std::vector<Folder>& folders) {
  std::vector<std::shared_ptr<const NSPredicate>> terms;
  for (const Folder& folder : folders) {
    auto test = folder.recursive ? NSPredicate::Test::beginsWith : NSPredicate::Test::equals;
    terms.push_back(NSPredicate::comparison(NSPredicate::Key::path, test, folder.path));
    terms.push_back(NSPredicate::comparison(NSPredicate::Key::destPath, test, folder.path));
  }
  return NSPredicate::orPredicateWithSubpredicates(terms);
}

FoldedKeys keysOf(const std::optional<std::string>& path, const std::optional<std::string>& destPath) {
  FoldedKeys keys;
  if (path) keys.path = foldForComparison(*path);
  if (destPath) keys.destPath = foldForComparison(*destPath);
  return keys;
}

std::vector<uint32_t> byEachFilter(const std::vector<FilterIndex::Filter>& filters, const FoldedKeys& keys,
                                   bool withUnfiltered) {
  std::vector<uint32_t> positions;
  for (size_t i = 0; i < filters.size(); ++i)
    if (filters[i] ? filters[i]->evaluateWithObject(keys) : withUnfiltered)
      positions.push_back(static_cast<uint32_t>(i));
  return positions;
}

std::vector<uint32_t> byIndex(const FilterIndex& index, const FoldedKeys& keys, bool withUnfiltered) {
  std::vector<uint32_t> positions = {999};  // the answer replaces what was there
  index.match(keys, positions, withUnfiltered);
  return positions;
}

}  // namespace

TEST(FilterIndex, FindsWhatEachFilterWouldOnATableOfFolders) {
  const std::vector<FilterIndex::Filter> filters = {
      filterOf({{"/Users/u/Sync", true}}),                             // 0
      filterOf({{"/users/u/sync", true}, {"/Users/u/Docs", false}}),   // 1: shares 0's folder, other case
      nullptr,                                                         // 2: no filter: everything
      filterOf({{"/", true}}),                                         // 3: "/" itself
      filterOf({{"/Users/u/Sync/Deep", true}, {"/Users/u/S", true}}),  // 4: prefixes of one another
      filterOf({}),                                                    // 5: an empty OR: nothing
      filterOf({{"/Café", true}, {"/Users/u/Sync", false}}),           // 6: accented; exact on 0's folder
      filterOf({{"/Users/u/Sync/a.txt", false}}),                      // 7: exact file
      filterOf({{"", false}}),                                         // 8: exact "": every empty destPath
      filterOf({{"", true}}),                                          // 9: recursive "": every text there is
      filterOf({{"/ÉTÉ/Ŝ", true}, {"/Users/u/Sync", true}}),           // 10: 0's folder again
  };
  FilterIndex index(filters);
  struct Record {
    std::optional<std::string> path, destPath;
  };
  const std::vector<Record> records = {
      {"/users/u/sync/a.txt", ""},
      {"/Users/u/Sync", ""},
      {"/Users/u/Syncing/b", ""},
      {"/Users/u/Sync/Deep/x", ""},
      {"/Users/u/Sync/deep", ""},
      {"/Users/u/S", ""},
      {"/Users/u/", ""},
      {"/Users/u/Docs", ""},
      {"/Users/u/Docs/inside", ""},
      {"/cafe/menu", ""},
      {"/CAFE\xCC\x81", ""},
      {"/ete/s/f", ""},
      {"/elsewhere", ""},
      {"/", ""},
      {"", ""},
      {"/tmp/x", "/USERS/U/SYNC/x"},  // in by its destination
      {"/Users/u/Sync/x", "/tmp/x"},  // out, by its source
      {"/tmp/a", "/Users/u/Docs"},    // exact, by its destination
      {"/tmp/a", std::nullopt},       // a rename without destination
      {std::nullopt, std::nullopt},   // action alone
      {std::nullopt, "/Users/u/Sync/z"},
  };
  for (const Record& record : records) {
    SCOPED_TRACE(record.path.value_or("<none>") + " -> " + record.destPath.value_or("<none>"));
    FoldedKeys keys = keysOf(record.path, record.destPath);
    for (bool withUnfiltered : {true, false})
      EXPECT_EQ(byIndex(index, keys, withUnfiltered), byEachFilter(filters, keys, withUnfiltered));
  }
  // A few answers spelled out, so that the comparison above is not between two wrong ones.
  EXPECT_EQ(byIndex(index, keysOf("/users/u/sync/a.txt", ""), true),
            (std::vector<uint32_t>{0, 1, 2, 3, 4, 7, 8, 9, 10}));
  EXPECT_EQ(byIndex(index, keysOf(std::nullopt, std::nullopt), true), std::vector<uint32_t>{2});
  EXPECT_EQ(byIndex(index, keysOf("/Users/u/Docs", "/x"), false), (std::vector<uint32_t>{1, 3, 9}));
}

TEST(FilterIndex, AgreesWithTheFiltersOnRandomFoldersAndPaths) {
  // Short texts over a small alphabet, so that folders are often prefixes of one
  // another and of the records' texts, and queues often share folders.
  std::mt19937 random(12);
  const std::string alphabet = "/aAbé";
  auto text = [&](size_t longest) {
    std::string s;
    size_t length = random() % (longest + 1);
    for (size_t i = 0; i < length; ++i) {
      size_t c = random() % 5;
      s += c == 4 ? std::string("\xC3\xA9") : std::string(1, alphabet[c]);
    }
    return s;
  };
  for (int round = 0; round < 40; ++round) {
    std::vector<FilterIndex::Filter> filters;
    const size_t queues = 1 + random() % 12;
    for (size_t q = 0; q < queues; ++q) {
      if (random() % 10 == 0) {
        filters.push_back(nullptr);
        continue;
      }
      std::vector<Folder> folders;
      for (size_t f = random() % 4; f > 0; --f) folders.push_back({text(4), random() % 2 == 0});
      filters.push_back(filterOf(folders));
    }
    FilterIndex index(filters);
    for (int r = 0; r < 200; ++r) {
      std::optional<std::string> path, destPath;
      if (random() % 8 != 0) path = text(6);
      if (random() % 8 != 0) destPath = random() % 2 == 0 ? std::string() : text(6);
      FoldedKeys keys = keysOf(path, destPath);
      ASSERT_EQ(byIndex(index, keys, true), byEachFilter(filters, keys, true))
          << "round " << round << " path " << path.value_or("<none>") << " destPath " << destPath.value_or("<none>");
    }
  }
}

TEST(FilterIndex, KnowsTheFiltersItWasBuiltFrom) {
  auto a = filterOf({{"/a", true}});
  auto b = filterOf({{"/a", true}});  // the same meaning, another object
  FilterIndex index({a, nullptr});
  EXPECT_TRUE(index.builtFrom({a, nullptr}));
  EXPECT_FALSE(index.builtFrom({b, nullptr}));
  EXPECT_FALSE(index.builtFrom({a}));
  EXPECT_TRUE(index.hasTerms());
  EXPECT_FALSE(FilterIndex({nullptr, filterOf({})}).hasTerms());
}
