// Dolphin's file-item action plugin: the extension's menu in the context menu of items
// in a synced folder, and of a synced folder's background, from the process's one
// extension host (DolphinMirvaneHost).
//
// Dolphin asks for the actions when a context menu opens and shows them at once, so
// the answer is the menu the extension last gave for the same request. When there is
// none yet, the entry is added hidden and filled in when the extension's menu arrives,
// while the context menu is open; Dolphin never waits on the extension.
#include <KAbstractFileItemActionPlugin>
#include <KFileItemListProperties>
#include <KPluginFactory>
#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QWidget>

#include "DolphinMenuActions.h"
#include "DolphinMirvaneHost.h"
#include "platform/Foundation/NSLog.h"

namespace dolphinmirvane {

using platform::FIMenuKind;

class MirvaneFileItemActionPlugin : public KAbstractFileItemActionPlugin {
  Q_OBJECT

 public:
  MirvaneFileItemActionPlugin(QObject* parent, const QVariantList&) : KAbstractFileItemActionPlugin(parent) {
    connect(&DolphinMirvaneHost::instance(), &DolphinMirvaneHost::menuArrived, this,
            &MirvaneFileItemActionPlugin::menuArrived);
  }

  QList<QAction*> actions(const KFileItemListProperties& items, QWidget* parentWidget) override {
    try {
      auto& host = DolphinMirvaneHost::instance();
      auto request = menuRequestFor(items.urlList(), items.isDirectory(), host.shownFolder());
      if (!request) return {};
      // A background menu says which folder the window shows.
      if (request->kind == FIMenuKind::FIMenuKindContextualMenuForContainer) host.showFolder(*request->target);
      if (auto entries = host.menuFor(*request)) return buildActions(*entries, *request, parentWidget);
      // None yet: a hidden entry, filled in when the menu arrives.
      auto* pending = new QAction(parentWidget);
      pending->setVisible(false);
      pending_.push_back({*request, pending});
      return {pending};
    } catch (const std::exception& e) {
      NSLog("The menu failed: {}", e.what());
      return {};
    }
  }

 private:
  struct Pending {
    MenuRequest request;
    QPointer<QAction> action;  // Dolphin's context menu owns it, and may be gone
  };

  void menuArrived(const MenuRequest& request) {
    std::erase_if(pending_, [](const Pending& pending) { return pending.action.isNull(); });
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->request != request) {
        ++it;
        continue;
      }
      QAction* placeholder = it->action;
      it = pending_.erase(it);
      // Taking the menu that has just arrived; no new request.
      auto entries = DolphinMirvaneHost::instance().menuFor(request).value_or(std::vector<MenuEntry>{});
      const QList<QWidget*> menus = placeholder->associatedWidgets();
      QWidget* owner = placeholder->parentWidget();
      for (QAction* action : buildActions(entries, request, owner)) {
        for (QWidget* widget : menus) widget->insertAction(placeholder, action);
      }
    }
  }

  std::vector<Pending> pending_;
};

}  // namespace dolphinmirvane

using dolphinmirvane::MirvaneFileItemActionPlugin;
K_PLUGIN_CLASS_WITH_JSON(MirvaneFileItemActionPlugin, "mirvanefileitemaction.json")

#include "DolphinMirvaneActions.moc"
