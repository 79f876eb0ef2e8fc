#pragma once
// Which queues a record belongs to, found through the watched folders rather than
// by testing every queue's filter in turn: the cost of one record grows with the
// length of its texts and the number of queues that take it, not with the number
// of queues.
//
// The index is built from the filters of one snapshot of the registry, position by
// position. Each folded folder is one node, shared by every queue that watches it;
// a record's folded text is walked once, and a node is looked up at each length
// that some prefix folder has (prefix tests) and at the text's own length (equality
// tests). The answer is exactly what evaluating each filter would give.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Foundation/NSPredicate.h"

class FilterIndex {
 public:
  using Filter = std::shared_ptr<const platform::NSPredicate>;

  // filters[i] is the filter of the queue at position i; a null filter takes everything.
  explicit FilterIndex(std::vector<Filter> filters);

  // True when `filters` are the very objects this index was built from (filters are
  // never edited in place, so the same objects mean the same answers).
  bool builtFrom(const std::vector<Filter>& filters) const { return filters == filters_; }
  size_t size() const { return filters_.size(); }
  // False when no filter has a term: no record needs folding.
  bool hasTerms() const { return !nodes_.empty(); }
  bool isUnfiltered(size_t position) const { return filters_[position] == nullptr; }

  // Replaces `positions` with the positions whose filter holds for the record,
  // ascending, each once. Queues without a filter are included only when asked.
  void match(const platform::FoldedKeys& keys, std::vector<uint32_t>& positions, bool withUnfiltered = true) const;

 private:
  enum KeyBits : uint8_t { kPathBit = 1, kDestPathBit = 2 };
  struct Posting {
    uint32_t position;
    uint8_t keys;
  };
  struct Node {
    std::string folder;             // folded
    std::vector<Posting> prefix;    // BEGINSWITH[cd] terms on this folder
    std::vector<Posting> equality;  // ==[cd] terms on this folder
  };

  static uint64_t hashStep(uint64_t hash, unsigned char byte) { return (hash ^ byte) * 0x100000001b3ULL; }
  static constexpr uint64_t kHashStart = 0xcbf29ce484222325ULL;

  Node& nodeFor(const std::string& folder);
  void collect(const std::string& text, uint8_t key, std::vector<uint32_t>& positions) const;
  void lookUp(uint64_t hash, const std::string& text, size_t length, bool whole, uint8_t key,
              std::vector<uint32_t>& positions) const;

  std::vector<Filter> filters_;
  std::vector<Node> nodes_;
  // Hash of a folded folder to the nodes with that hash.
  std::unordered_map<uint64_t, std::vector<uint32_t>> byHash_;
  // prefixLengths_[n]: some prefix folder is n bytes long.
  std::vector<bool> prefixLengths_;
  bool hasEquality_ = false;
  std::vector<uint32_t> unfiltered_;
};
