// libFuzzer target: any JSON text as a value the sync application sends the
// extension: a badge dictionary as refreshPaths: receives it, and an item
// dictionary as getMenuWithTitleForFile: answers it, made into the menu the host
// receives and reads back. Each reader refuses with a reason or keeps what is good;
// a badge dictionary keeps every entry whose badge is a string, and the menu
// travels to the host and back unchanged; the host's bounded reading keeps what it
// takes unchanged too.
#include <cstdint>
#include <string>

#include "FinderSync.h"
#include "platform/AppKit/NSMenu.h"
#include "platform/FinderSyncHost/FinderSyncHostSupport.h"
#include "platform/Foundation/NSLog.h"
#include "platform/linux/remote/RemoteWire.h"

using platform::NSException;
using platform::Value;

namespace {

// What the wire would refuse before any of this runs: nesting past its bound.
bool nestsTooDeeply(const uint8_t* data, size_t size) {
  std::size_t depth = 0;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '[' || data[i] == '{') {
      if (++depth > platform::wire::kMaxValueDepth) return true;
    } else if ((data[i] == ']' || data[i] == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

void refusedWithAReason(const NSException& e) {
  if (e.reason().empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536 || nestsTooDeeply(data, size)) return 0;
  Value value = Value::parse(data, data + size, nullptr, false);
  if (value.is_discarded()) return 0;

  try {
    auto dictionary = badgeDictionaryFromValue(value);
    if (value.is_object()) {
      std::size_t strings = 0;
      for (const auto& [path, badge] : value.items()) strings += badge.is_string();
      if (dictionary.badges.size() != strings || dictionary.skipped != value.size() - strings) __builtin_trap();
      if (dictionary.skipped > 0 && dictionary.firstSkipped.size() > 2 * platform::kMaxQuotedBytes) __builtin_trap();
    }
  } catch (const NSException& e) {
    if (value.is_object() || value.is_null()) __builtin_trap();  // a dictionary is never refused whole
    refusedWithAReason(e);
  }

  try {
    if (auto items = itemDictionaryFromValue(value)) {
      FinderSync extension;
      extension.actionDictionary = *items;
      Value tree = extension.menuFromActionDictionary()->value();
      if (platform::NSMenu::fromValue(tree)->value() != tree) __builtin_trap();
    }
  } catch (const NSException& e) {
    refusedWithAReason(e);
  }

  // The same value as a menu tree from the extension, read without bounds and as the
  // host reads it: within the bounds, the same tree, counted within them.
  try {
    Value tree = platform::NSMenu::fromValue(value)->value();
    if (platform::NSMenu::fromValue(tree)->value() != tree) __builtin_trap();
  } catch (const NSException& e) {
    refusedWithAReason(e);
  }
  const platform::NSMenuBounds bounds{platform::kMaxMenuItems, platform::kMaxMenuBytes, platform::kMenuItemBytes,
                                      platform::kMaxLabelBytes};
  try {
    std::size_t counted = 0;
    Value tree = platform::NSMenu::fromValue(value, bounds, &counted)->value();
    if (counted > bounds.bytes || platform::NSMenu::fromValue(value)->value() != tree) __builtin_trap();
  } catch (const NSException& e) {
    refusedWithAReason(e);
  }
  return 0;
}
