#pragma once
// The extension's menu entries (the module layer's tree, FileManagerModule.h) as Qt's
// actions, as Dolphin's file-item action plugin hands them over (a submenu is a
// QMenu): the plugin answers with them, and the menu benchmark builds them as the
// plugin does. Runs on Dolphin's GUI thread.
#include <QAction>
#include <QList>
#include <QMenu>
#include <QString>
#include <QWidget>
#include <string>
#include <vector>

#include "DolphinMirvaneHost.h"

namespace dolphinmirvane {

inline QString menuText(const std::string& title) {
  // "&" marks a shortcut letter in Qt's menus: the extension's titles are shown as they are.
  return QString::fromStdString(title).replace(QLatin1Char('&'), QLatin1String("&&"));
}

inline QAction* buildAction(const MenuEntry& entry, const MenuRequest& request, QWidget* parent) {
  auto* action = new QAction(parent);
  if (entry.separator) {
    action->setSeparator(true);
    return action;
  }
  action->setText(menuText(entry.title));
  if (entry.hasSubmenu) {
    auto* submenu = new QMenu(parent);
    for (const auto& child : entry.submenu) submenu->addAction(buildAction(child, request, submenu));
    action->setMenu(submenu);
  } else if (entry.choosable) {
    const QString chosen = QString::fromStdString(entry.title);
    QObject::connect(action, &QAction::triggered, action,
                     [request, chosen] { DolphinMirvaneHost::instance().chooseMenuItem(request, chosen); });
  } else {
    action->setEnabled(false);
  }
  return action;
}

// The actions of a whole menu.
inline QList<QAction*> buildActions(const std::vector<MenuEntry>& entries, const MenuRequest& request,
                                    QWidget* parent) {
  QList<QAction*> actions;
  for (const auto& entry : entries) actions.append(buildAction(entry, request, parent));
  return actions;
}

}  // namespace dolphinmirvane
