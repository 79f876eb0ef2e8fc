// The Dolphin plugins' pure parts: which folder a window shows, judged from the items
// Dolphin asks overlays for; which menu a context menu is; the overlay icon's name.
#include <gtest/gtest.h>

#include <QUrl>
#include <optional>
#include <string>
#include <vector>

#include "DolphinMirvaneHost.h"

namespace {

using dolphinmirvane::MenuRequest;
using platform::FIMenuKind;

// Each path counts as one vote for its parent folder. In the third case /h/Sync gets three votes
// and /h/Sync/sub one; in the tie /h/A and /h/B have one each, and the later one wins.
TEST(DolphinShownFolder, TheFolderMostItemsAskedLieIn) {
  struct Case {
    const char* what;
    std::vector<std::string> asked;
    std::optional<std::string> shown;
  } cases[] = {
      {"nothing asked", {}, std::nullopt},
      {"one folder", {"/h/Sync/a", "/h/Sync/b"}, "/h/Sync"},
      // An expanded subfolder in a details view, or a folders panel beside the view.
      {"most items win", {"/h/Sync/a", "/h/Sync/sub/x", "/h/Sync/b", "/h/Sync/c"}, "/h/Sync"},
      {"a tie goes to the folder asked last", {"/h/A/x", "/h/B/y"}, "/h/B"},
      {"items at the root", {"/etc", "/usr"}, "/"},
      {"a name without a folder is no vote", {"relative"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new guess for each case, so that no votes carry over from one row to the next.
    dolphinmirvane::ShownFolderGuess guess;
    for (const auto& path : c.asked) guess.itemAsked(path);
    EXPECT_EQ(guess.take(), c.shown) << c.what;
    // Each guess starts afresh: what was asked before does not count again.
    EXPECT_EQ(guess.take(), std::nullopt) << c.what;
  }
}

TEST(DolphinShownFolder, BoundedWhateverIsAsked) {
  dolphinmirvane::ShownFolderGuess guess;
  // A hundred thousand folders get one vote each, then /last gets two and must win. A guess that
  // limited its store by keeping the earliest folders would miss it.
  for (int i = 0; i < 100000; ++i) guess.itemAsked("/f" + std::to_string(i) + "/item");
  guess.itemAsked("/last/item");
  guess.itemAsked("/last/other");
  EXPECT_EQ(guess.take(), "/last");
}

// The background menu is expected for the shown folder itself, given as a single directory; other
// local items give an items menu. One item that is not a local file is enough for no request at
// all, even among local ones.
TEST(DolphinMenuRequest, BackgroundOrSelection) {
  const std::string shown = "/h/Sync";
  // Builds file: URLs, which count as local; the remote rows build theirs from a full URL with
  // another scheme.
  auto file = [](const char* path) { return QUrl::fromLocalFile(QString::fromUtf8(path)); };
  struct Case {
    const char* what;
    QList<QUrl> urls;
    bool isDirectory;
    std::optional<MenuRequest> request;
  } cases[] = {
      {"a file",
       {file("/h/Sync/a.txt")},
       false,
       MenuRequest{FIMenuKind::FIMenuKindContextualMenuForItems, "/h/Sync", {"/h/Sync/a.txt"}}},
      {"the folder shown: its background",
       {file("/h/Sync")},
       true,
       MenuRequest{FIMenuKind::FIMenuKindContextualMenuForContainer, "/h/Sync", {}}},
      {"the folder shown, with a trailing slash",
       {file("/h/Sync/")},
       true,
       MenuRequest{FIMenuKind::FIMenuKindContextualMenuForContainer, "/h/Sync", {}}},
      {"a subfolder selected",
       {file("/h/Sync/photos")},
       true,
       MenuRequest{FIMenuKind::FIMenuKindContextualMenuForItems, "/h/Sync", {"/h/Sync/photos"}}},
      {"several items, in the folder of the first",
       {file("/h/Sync/b"), file("/h/Sync/sub/a")},
       false,
       MenuRequest{FIMenuKind::FIMenuKindContextualMenuForItems, "/h/Sync", {"/h/Sync/b", "/h/Sync/sub/a"}}},
      {"a remote item", {QUrl(QStringLiteral("sftp://host/h/Sync/a"))}, false, std::nullopt},
      {"one remote item among local ones", {file("/h/Sync/a"), QUrl(QStringLiteral("trash:/a"))}, false, std::nullopt},
      {"no item", {}, false, std::nullopt},
  };
  // EXPECT_EQ lets the remaining rows run after a failure, and the row's text tells which one
  // failed.
  for (const auto& c : cases)
    EXPECT_EQ(dolphinmirvane::menuRequestFor(c.urls, c.isDirectory, shown), c.request) << c.what;
}

// The badge is lowercased behind a fixed prefix. An identifier with dots and slashes is refused,
// since an icon name built from it would read as a path, and so is an empty one.
TEST(DolphinOverlay, IconNamesOnlyFromPlainIdentifiers) {
  EXPECT_EQ(dolphinmirvane::overlayNameForBadge("SYNCED"), "emblem-mirvane-synced");
  EXPECT_EQ(dolphinmirvane::overlayNameForBadge("ERROR"), "emblem-mirvane-error");
  EXPECT_EQ(dolphinmirvane::overlayNameForBadge("../../x"), std::nullopt);
  EXPECT_EQ(dolphinmirvane::overlayNameForBadge(""), std::nullopt);
}

}  // namespace
