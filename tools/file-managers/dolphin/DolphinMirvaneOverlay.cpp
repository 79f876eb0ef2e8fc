// Dolphin's overlay-icon plugin: the badge of each item in a synced folder, from the
// process's one extension host (DolphinMirvaneHost). Dolphin loads it once per
// process and asks it for the overlays of every item a view shows; it answers from
// what the host holds and never waits.
#include <KOverlayIconPlugin>
#include <QUrl>

#include "DolphinMirvaneHost.h"
#include "platform/Foundation/NSLog.h"

namespace dolphinmirvane {

class MirvaneOverlayIconPlugin : public KOverlayIconPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "com.quorvel.mirvane.overlayicon" FILE "mirvaneoverlayicon.json")

 public:
  explicit MirvaneOverlayIconPlugin(QObject* parent = nullptr) : KOverlayIconPlugin(parent) {
    auto& host = DolphinMirvaneHost::instance();
    // Dolphin asks for the item's overlays again when told they changed.
    connect(&host, &DolphinMirvaneHost::itemChanged, this, [this](const QString& path) {
      const QUrl url = QUrl::fromLocalFile(path);
      Q_EMIT overlaysChanged(url, getOverlays(url));
    });
  }

  QStringList getOverlays(const QUrl& item) override {
    if (!item.isLocalFile()) return {};
    try {
      return DolphinMirvaneHost::instance().overlaysFor(item.toLocalFile());
    } catch (const std::exception& e) {
      NSLog("A badge request failed: {}", e.what());
      return {};
    }
  }
};

}  // namespace dolphinmirvane

#include "DolphinMirvaneOverlay.moc"
