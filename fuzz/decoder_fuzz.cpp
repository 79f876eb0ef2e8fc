// libFuzzer target: any bytes as one read of the kernel event stream, taken the way
// the daemon takes a read: decoded into records, each record's texts folded and
// matched against the clients' filters through the fan-out's index, and the records
// spelled as the answer to a pull. The decoder alone is a few hundred branches, all
// of them reached within seconds; what a hostile file name meets after it (the
// Unicode folding, the index's walk along a text, the answer's encoding) is where
// the rest of a read's code is.
//
// What must hold: the decoder stays inside the buffer and hands off only well-formed
// records; the index selects exactly the queues whose filters, evaluated one by one,
// hold for a record; the answer reads back, by the wire's own rules, as the records.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "EventRecord.h"
#include "FSLogger.h"
#include "FilterIndex.h"
#include "KernelEventDecoder.h"
#include "platform/Foundation/NSEncodedValue.h"
#include "platform/Foundation/NSPredicate.h"

namespace {

using platform::NSPredicate;

// The folder that holds `path`, or the path itself when it has no slash after its first byte.
std::string_view holding(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos || slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

// The clients' filters, drawn from the records so that they meet them: each of the
// first records gives a queue whose recursive folder holds it and whose exact folder
// is its destination, and one more watches a folder with accents and capitals (which
// folds). One queue has no filter (it takes everything) and one the OR of nothing.
std::vector<FilterIndex::Filter> filtersFor(const EventList& records) {
  std::vector<FilterIndex::Filter> filters;
  filters.push_back(nullptr);
  filters.push_back(NSPredicate::orPredicateWithSubpredicates({}));
  auto both = [](NSPredicate::Test test, std::string_view folder) {
    return std::vector<std::shared_ptr<const NSPredicate>>{
        NSPredicate::comparison(NSPredicate::Key::path, test, folder),
        NSPredicate::comparison(NSPredicate::Key::destPath, test, folder)};
  };
  for (size_t i = 0; i < records.size() && i < 6; ++i) {
    std::vector<std::shared_ptr<const NSPredicate>> terms;
    if (auto path = records[i]->path()) terms = both(NSPredicate::Test::beginsWith, holding(*path));
    if (auto destPath = records[i]->destPath()) {
      auto exact = both(NSPredicate::Test::equals, *destPath);
      terms.insert(terms.end(), exact.begin(), exact.end());
    }
    filters.push_back(NSPredicate::orPredicateWithSubpredicates(terms));
  }
  filters.push_back(
      NSPredicate::orPredicateWithSubpredicates(both(NSPredicate::Test::beginsWith, "/Users/ÉMILE/Straße")));
  return filters;
}

void checkTheIndex(const EventList& records) {
  const std::vector<FilterIndex::Filter> filters = filtersFor(records);
  const FilterIndex index(filters);
  platform::FoldedKeys keys;
  std::vector<uint32_t> positions;
  for (const EventRecordRef& record : records) {
    keys.path.reset();
    keys.destPath.reset();
    if (auto path = record->path()) keys.path = platform::foldForComparison(*path);
    if (auto destPath = record->destPath()) keys.destPath = platform::foldForComparison(*destPath);
    index.match(keys, positions);
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < filters.size(); ++i)
      if (filters[i] == nullptr || filters[i]->evaluateWithObject(keys)) expected.push_back(i);
    if (positions != expected) __builtin_trap();
  }
}

void checkTheAnswer(const EventList& records) {
  platform::EncodedValueWriter writer;
  writeRecords(writer, records);
  const platform::Value spelled = writer.take();
  const std::vector<uint8_t>* bytes = platform::encodedBytes(spelled);
  if (bytes == nullptr) __builtin_trap();
  platform::Value list;
  std::string error;
  if (!platform::decodeValue(bytes->data(), bytes->size(), list, error)) __builtin_trap();
  if (!list.is_array() || list.size() != records.size()) __builtin_trap();
  auto sameText = [](const platform::Value& entry, const char* key, std::optional<std::string_view> text) {
    if (!text) return !entry.contains(key);
    return entry.contains(key) && entry[key].is_string() && entry[key].get_ref<const std::string&>() == *text;
  };
  for (size_t i = 0; i < records.size(); ++i) {
    const platform::Value& entry = list[i];
    if (!entry.is_object() || !entry.contains("action") || entry["action"] != records[i]->action()) __builtin_trap();
    if (!sameText(entry, "path", records[i]->path()) || !sameText(entry, "destPath", records[i]->destPath()))
      __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 131072) return 0;
  // An exact-size copy, so that AddressSanitizer catches any read past n.
  std::vector<uint8_t> buffer(data, data + size);
  EventList records;
  decodeKernelEvents(buffer.data(), static_cast<int32_t>(buffer.size()), [&records](EventRecordRef record) {
    if (record->action() < 1 || record->action() > 4) __builtin_trap();
    for (auto text : {record->path(), record->destPath()})
      if (text && (text->size() > kMaxPathTextBytes || std::memchr(text->data(), 0, text->size()) != nullptr))
        __builtin_trap();
    records.push_back(std::move(record));
  });
  if (records.empty()) return 0;
  checkTheIndex(records);
  checkTheAnswer(records);
  return 0;
}
