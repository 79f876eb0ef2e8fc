#pragma once
// Directory handle -> path, bounded: past its limit the directory used least
// recently goes first (a hash map whose entries are linked in order of use, so
// that a look-up, an insertion and an eviction each cost O(1)). An evicted
// directory is simply resolved again from the kernel when next needed; nothing is
// ever dropped wholesale because the cache is full.
//
// Memory: some 210 bytes an entry on the heap, measured (bench/directory_cache_bench,
// 250,000 folders of a tmpfs, keyed paths of 45 bytes: 13.6 MB at 65,536 entries,
// 49.9 MB at 239,871): the map's node (112 bytes with its links and the map's own
// hash), the handle (32: longer than a string holds in place), the path (48) and
// the map's bucket. The bound is the caller's (kDirectoryCacheLimit, Translator.h,
// where the figures that chose it are): the cache never holds more entries.
#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>

#include "platform/linux/fanotify/FanotifyEvent.h"

namespace platform::fanotify {

class DirectoryCache {
 public:
  explicit DirectoryCache(std::size_t limit);
  DirectoryCache(const DirectoryCache&) = delete;
  DirectoryCache& operator=(const DirectoryCache&) = delete;

  // The cached path of `dir`, made the most recently used; nullptr when not cached.
  // The pointer holds until the cache is next changed.
  const std::string* find(const FileId& dir);
  bool contains(const FileId& dir) const { return entries_.contains(dir); }

  // Caches `path` for `dir` as the most recently used, evicting the least recently
  // used entry when the cache is full. The cached path, valid as find's.
  const std::string* put(const FileId& dir, const std::string& path);
  void erase(const FileId& dir);
  void clear();

  // Every entry, in no particular order: `change` may rewrite the path, and returns
  // false to have the entry erased. The order of use is kept.
  void update(const std::function<bool(const FileId& dir, std::string& path)>& change);
  bool any(const std::function<bool(const FileId& dir, const std::string& path)>& test) const;

  std::size_t size() const { return entries_.size(); }
  std::size_t limit() const { return limit_; }

 private:
  struct Entry {
    std::string path;
    const FileId* key = nullptr;  // the map's own key, stable while the entry is
    Entry* newer = nullptr;
    Entry* older = nullptr;
  };
  void link(Entry& entry);  // as the most recently used
  void unlink(Entry& entry);

  std::size_t limit_;
  std::unordered_map<FileId, Entry> entries_;
  Entry* newest_ = nullptr;
  Entry* oldest_ = nullptr;
};

}  // namespace platform::fanotify
