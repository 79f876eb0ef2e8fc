/*
 * Turns a list of path predicates into an index, so that one record's paths are tested against all
 * of them in a single walk along the text. The constructor groups the terms by folded folder into
 * nodes, found through a hash of the folder's bytes. For a record, match runs collect on the path
 * and on the destination path, and collect calls lookUp at the lengths where a folder could end.
 * Results are positions in the list given to the constructor.
 */
#include "FilterIndex.h"

#include <algorithm>
#include <cstring>

using platform::NSPredicate;

FilterIndex::FilterIndex(std::vector<Filter> filters) : filters_(std::move(filters)) {
  std::unordered_map<std::string, uint32_t> nodeOf;
  for (size_t position = 0; position < filters_.size(); ++position) {
    if (!filters_[position]) {
      // A null filter has no terms to index, so its position is kept apart and match adds it on
      // request. A filter that is present but has no terms gets no posting and is never reported.
      unfiltered_.push_back(static_cast<uint32_t>(position));
      continue;
    }
    for (const NSPredicate::Term& term : filters_[position]->terms()) {
      auto [found, added] = nodeOf.try_emplace(term.foldedValue, static_cast<uint32_t>(nodes_.size()));
      if (added) {
        nodes_.push_back(Node{term.foldedValue, {}, {}});
        uint64_t hash = kHashStart;
        for (unsigned char byte : term.foldedValue) hash = hashStep(hash, byte);
        byHash_[hash].push_back(found->second);
      }
      Node& node = nodes_[found->second];
      const uint8_t key = term.key == NSPredicate::Key::path ? kPathBit : kDestPathBit;
      std::vector<Posting>& postings = term.test == NSPredicate::Test::beginsWith ? node.prefix : node.equality;
      // Terms of one filter come one after another: a second term on the same
      // folder and test only adds its key to the filter's posting.
      if (!postings.empty() && postings.back().position == position)
        postings.back().keys |= key;
      else
        postings.push_back(Posting{static_cast<uint32_t>(position), key});
      if (term.test == NSPredicate::Test::beginsWith) {
        if (prefixLengths_.size() <= node.folder.size()) prefixLengths_.resize(node.folder.size() + 1, false);
        prefixLengths_[node.folder.size()] = true;
      } else {
        hasEquality_ = true;
      }
    }
  }
}

void FilterIndex::lookUp(uint64_t hash, const std::string& text, size_t length, bool whole, uint8_t key,
                         std::vector<uint32_t>& positions) const {
  auto bucket = byHash_.find(hash);
  if (bucket == byHash_.end()) return;
  const bool prefixHere = length < prefixLengths_.size() && prefixLengths_[length];
  for (uint32_t index : bucket->second) {
    const Node& node = nodes_[index];
    // Different folders can share a hash, so the bytes decide; both sides must already be folded
    // the same way.
    if (node.folder.size() != length || std::memcmp(node.folder.data(), text.data(), length) != 0) continue;
    if (prefixHere)
      for (const Posting& posting : node.prefix)
        if (posting.keys & key) positions.push_back(posting.position);
    if (whole)
      for (const Posting& posting : node.equality)
        if (posting.keys & key) positions.push_back(posting.position);
  }
}

void FilterIndex::collect(const std::string& text, uint8_t key, std::vector<uint32_t>& positions) const {
  // Every prefix folder that the text begins with ends at one of the text's
  // lengths; the hash of each length comes from the one before it.
  const size_t size = text.size();
  const size_t longestPrefix = prefixLengths_.empty() ? 0 : prefixLengths_.size() - 1;
  // With prefix folders only, hashing stops at the longest one: if that is "/a", the text "/a/b/c"
  // is walked for 2 bytes, not 6. An equality term needs the hash of the whole text.
  const size_t walk = hasEquality_ ? size : std::min(size, longestPrefix);
  uint64_t hash = kHashStart;
  // The loop below starts at length 1, so an empty folder can only be found here.
  if ((!prefixLengths_.empty() && prefixLengths_[0]) || (hasEquality_ && size == 0))
    lookUp(hash, text, 0, size == 0, key, positions);
  for (size_t length = 1; length <= walk; ++length) {
    hash = hashStep(hash, static_cast<unsigned char>(text[length - 1]));
    const bool whole = length == size && hasEquality_;
    if (whole || (length < prefixLengths_.size() && prefixLengths_[length]))
      lookUp(hash, text, length, whole, key, positions);
  }
}

void FilterIndex::match(const platform::FoldedKeys& keys, std::vector<uint32_t>& positions, bool withUnfiltered) const {
  positions.clear();
  if (!nodes_.empty()) {
    if (keys.path) collect(*keys.path, kPathBit, positions);
    if (keys.destPath) collect(*keys.destPath, kDestPathBit, positions);
  }
  if (withUnfiltered) positions.insert(positions.end(), unfiltered_.begin(), unfiltered_.end());
  if (positions.size() > 1) {
    // A filter can be hit several times, by nested folders such as "/a" and "/a/b" or by both
    // keys; sorting brings the repeats together for unique and leaves positions ascending.
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  }
}
