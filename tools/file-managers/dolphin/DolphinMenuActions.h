#pragma once
// The extension's menu tree as Qt's actions, as Dolphin's file-item action plugin
// hands them over (a submenu is a QMenu): the plugin answers with them, and the
// menu benchmark builds them as the plugin does. Runs on Dolphin's GUI thread.
#include <QAction>
#include <QList>
#include <QMenu>
#include <QString>
#include <QWidget>
#include <string>

#include "DolphinMirvaneHost.h"

namespace dolphinmirvane {

inline QString menuText(const std::string& title) {
  // "&" marks a shortcut letter in Qt's menus: the extension's titles are shown as they are.
  return QString::fromStdString(title).replace(QLatin1Char('&'), QLatin1String("&&"));
}

// One entry of the extension's menu tree as Qt's action, with `shown` the entry as the
// record lists it.
inline QAction* buildAction(const Value& entry, const MenuRequest& request, QWidget* parent, Value& shown) {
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

// The actions of a whole menu tree (none for anything but a menu), with `shown` the
// entries as the record lists them.
inline QList<QAction*> buildActions(const Value& menu, const MenuRequest& request, QWidget* parent, Value& shown) {
  QList<QAction*> actions;
  shown = Value::array();
  if (!menu.is_object() || !menu.contains("items") || !menu["items"].is_array()) return actions;
  for (const auto& entry : menu["items"]) {
    Value entryShown;
    actions.append(buildAction(entry, request, parent, entryShown));
    shown.push_back(std::move(entryShown));
  }
  return actions;
}

}  // namespace dolphinmirvane
