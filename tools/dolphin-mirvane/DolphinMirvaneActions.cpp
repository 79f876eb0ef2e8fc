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

#include "DolphinMirvaneHost.h"
#include "platform/Foundation/NSLog.h"

namespace dolphinmirvane {

namespace {

using platform::FIMenuKind;

QString menuText(const std::string& title) {
  // "&" marks a shortcut letter in Qt's menus: the extension's titles are shown as they are.
  return QString::fromStdString(title).replace(QLatin1Char('&'), QLatin1String("&&"));
}

// One entry of the extension's menu tree as Qt's action, with `shown` the entry as the
// record lists it.
QAction* buildAction(const Value& entry, const MenuRequest& request, QWidget* parent, Value& shown) {
  auto* action = new QAction(parent);
  if (entry.value("separator", false)) {
    action->setSeparator(true);
    shown = "---";
    return action;
  }
  const std::string title =
      entry.contains("title") && entry["title"].is_string() ? entry["title"].get<std::string>() : "";
  action->setText(menuText(title));
  shown = Value{{"title", title}};
  if (entry.contains("submenu") && entry["submenu"].is_object()) {
    auto* submenu = new QMenu(parent);
    Value children = Value::array();
    const Value& items = entry["submenu"].contains("items") ? entry["submenu"]["items"] : Value::array();
    for (const auto& child : items) {
      Value childShown;
      submenu->addAction(buildAction(child, request, submenu, childShown));
      children.push_back(std::move(childShown));
    }
    action->setMenu(submenu);
    shown["submenu"] = std::move(children);
  } else if (entry.contains("action") && entry["action"].is_string() && !entry["action"].get<std::string>().empty()) {
    const QString chosen = QString::fromStdString(title);
    QObject::connect(action, &QAction::triggered, action,
                     [request, chosen] { DolphinMirvaneHost::instance().chooseMenuItem(request, chosen); });
  } else {
    action->setEnabled(false);
  }
  return action;
}

// The actions of a whole menu tree, recorded as shown.
QList<QAction*> buildActions(const Value& menu, const MenuRequest& request, QWidget* parent) {
  QList<QAction*> actions;
  if (!menu.is_object() || !menu.contains("items") || !menu["items"].is_array()) return actions;
  Value shown = Value::array();
  for (const auto& entry : menu["items"]) {
    Value entryShown;
    actions.append(buildAction(entry, request, parent, entryShown));
    shown.push_back(std::move(entryShown));
  }
  Value line = platform::menuRequestRecord(request);
  line["event"] = "menu";
  line["entries"] = std::move(shown);
  DolphinMirvaneHost::instance().record(std::move(line));
  return actions;
}

}  // namespace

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
      Value menu = host.menuFor(*request);
      if (!menu.is_null()) return buildActions(menu, *request, parentWidget);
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

  void menuArrived(const MenuRequest& request, const Value&) {
    std::erase_if(pending_, [](const Pending& pending) { return pending.action.isNull(); });
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->request != request) {
        ++it;
        continue;
      }
      QAction* placeholder = it->action;
      it = pending_.erase(it);
      // Taking the menu that has just arrived; no new request.
      Value menu = DolphinMirvaneHost::instance().menuFor(request);
      const QList<QWidget*> menus = placeholder->associatedWidgets();
      QWidget* owner = placeholder->parentWidget();
      for (QAction* action : buildActions(menu, request, owner)) {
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
