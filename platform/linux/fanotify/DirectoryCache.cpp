/*
 * Keeps the order of use as a doubly linked list threaded through the map's own nodes, which stay
 * in place when the map rehashes. A hit in find or put moves its entry to the newest end, and put
 * evicts from the oldest. Whatever removes an entry unlinks it first, while its neighbours can
 * still be reached.
 */
#include "platform/linux/fanotify/DirectoryCache.h"

#include <algorithm>

namespace platform::fanotify {

// At least 1: with 0, put would evict the entry it had just inserted and return a dangling
// pointer.
DirectoryCache::DirectoryCache(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

void DirectoryCache::link(Entry& entry) {
  entry.older = newest_;
  entry.newer = nullptr;
  if (newest_ != nullptr) newest_->newer = &entry;
  newest_ = &entry;
  if (oldest_ == nullptr) oldest_ = &entry;
}

// A missing neighbour means the entry is at that end, so newest_ or oldest_ moves instead; a sole
// entry leaves both null.
void DirectoryCache::unlink(Entry& entry) {
  (entry.newer != nullptr ? entry.newer->older : newest_) = entry.older;
  (entry.older != nullptr ? entry.older->newer : oldest_) = entry.newer;
  entry.newer = entry.older = nullptr;
}

const std::string* DirectoryCache::find(const FileId& dir) {
  auto found = entries_.find(dir);
  if (found == entries_.end()) return nullptr;
  Entry& entry = found->second;
  if (&entry != newest_) {
    unlink(entry);
    link(entry);
  }
  return &entry.path;
}

const std::string* DirectoryCache::put(const FileId& dir, const std::string& path) {
  // One look-up to place it, one more to evict when full: a cache that changes are
  // scattered past evicts an entry for nearly every change.
  auto [entry, inserted] = entries_.try_emplace(dir);
  entry->second.path = path;
  if (!inserted) {
    if (&entry->second != newest_) {
      unlink(entry->second);
      link(entry->second);
    }
    return &entry->second.path;
  }
  entry->second.key = &entry->first;
  link(entry->second);
  // The new entry is newest, so it is never the one evicted: with a limit of 2 holding A then B,
  // find(A) and put(C) evict B.
  if (entries_.size() > limit_) erase(*oldest_->key);
  return &entry->second.path;
}

void DirectoryCache::erase(const FileId& dir) {
  auto found = entries_.find(dir);
  if (found == entries_.end()) return;
  unlink(found->second);
  entries_.erase(found);
}

void DirectoryCache::clear() {
  entries_.clear();
  newest_ = oldest_ = nullptr;
}

void DirectoryCache::update(const std::function<bool(const FileId& dir, std::string& path)>& change) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (change(it->first, it->second.path)) {
      ++it;
      continue;
    }
    unlink(it->second);
    it = entries_.erase(it);
  }
}

bool DirectoryCache::any(const std::function<bool(const FileId& dir, const std::string& path)>& test) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& entry) { return test(entry.first, entry.second.path); });
}

}  // namespace platform::fanotify
