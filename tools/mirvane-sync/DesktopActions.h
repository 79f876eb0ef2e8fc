#pragma once
// What the menu's actions do on the desktop session the sync application runs in:
//
//   - showItem asks the session's file manager to show an item
//     (org.freedesktop.FileManager1.ShowItems on the session bus);
//   - copyLink puts a link on the session's clipboard and says so in a desktop
//     notification (org.freedesktop.Notifications.Notify) that carries the link.
//     A session without a clipboard (no display, or the clipboard tool fails) gets
//     the notification alone, saying that the link could not be copied; the log
//     says why in the tool's own terms (its exit and what it wrote on its standard
//     error).
//
// The clipboard is served by a tool of the desktop's own (wl-copy on Wayland, xclip
// on X), started without a shell and given the link on its standard input, so that
// no text of the link is ever read as a command or an option; the tool goes on
// serving the selection after the click, in a session of its own.
//
// What can go wrong? A session bus that accepts the connection and never answers,
// a file manager that takes its time, a clipboard tool that hangs. So the work is
// done on a thread of its own, never on the caller's (the thread that answers the
// file-manager extension), one action at a time, each bounded by kActionTimeout; an
// action queued behind a stuck one waits for that bound at most, and at most
// kMaxPendingActions wait (a person does not click faster; more are dropped with a
// log line). The destructor cuts the action in progress short.
//
// Every outcome is one log line (NSLog).
#include <chrono>
#include <memory>
#include <string>

namespace mirvanesync {

class DesktopActions {
 public:
  static constexpr std::chrono::seconds kActionTimeout{5};
  static constexpr std::size_t kMaxPendingActions = 8;

  DesktopActions();
  ~DesktopActions();
  DesktopActions(const DesktopActions&) = delete;
  DesktopActions& operator=(const DesktopActions&) = delete;

  // Both return at once; the thread starts with the first action. Any thread.
  // `label` names the action in its log line.
  void showItem(const std::string& path, const std::string& label = "Show Mirror Copy");
  void copyLink(const std::string& link);
  // A desktop notification, for what a person must do (a daemon that turns the user
  // away, and the command that admits the user).
  void notice(const std::string& summary, const std::string& body);

  // Waits until every action asked for so far is done, at most `timeout`; false
  // when some are still waiting or under way then. For a process that leaves once
  // its actions are done.
  bool waitUntilIdle(std::chrono::milliseconds timeout);

 private:
  struct Worker;
  std::unique_ptr<Worker> worker_;
};

}  // namespace mirvanesync
