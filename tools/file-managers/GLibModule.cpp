#include "GLibModule.h"

#include <gio/gio.h>

namespace filemanagers {

namespace {

using platform::FIMenuKind;

Module* theModule = nullptr;

struct Choice {
  MenuRequest request;
  std::string title;
};

void onActivate(GObject*, gpointer data) {
  auto* choice = static_cast<Choice*>(data);
  if (Module* shared = module()) shared->choose(choice->request, choice->title);
}

using Work = Module::Work;

// Queued on the default main context from another thread; on the window's thread
// itself (the keeper tells of the folders observed as a folder is shown) it runs at once.
void postToMainContext(Work work) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Work*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Work(std::move(work)), [](gpointer data) { delete static_cast<Work*>(data); });
}

// After the sources of a higher priority, among them GTK's own reading of an icon
// theme whose search path has changed.
void whenMainContextIdle(Work work) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        (*static_cast<Work*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Work(std::move(work)), [](gpointer data) { delete static_cast<Work*>(data); });
}

}  // namespace

void startModule(Module::FileManager fileManager) {
  if (theModule != nullptr) return;
  fileManager.post = postToMainContext;
  fileManager.whenIdle = whenMainContextIdle;
  theModule = new Module(std::move(fileManager));
}

Module* module() { return theModule; }

std::optional<std::string> pathOf(GFile* location) {
  if (location == nullptr) return std::nullopt;
  char* path = g_file_get_path(location);
  if (path == nullptr) return std::nullopt;
  std::string result(path);
  g_free(path);
  return result;
}

std::optional<MenuRequest> selectionRequest(std::vector<std::string> selection) {
  if (selection.empty()) return std::nullopt;
  char* folder = g_path_get_dirname(selection.front().c_str());
  MenuRequest request{FIMenuKind::FIMenuKindContextualMenuForItems, std::string(folder), std::move(selection)};
  g_free(folder);
  return request;
}

void chooseOnActivate(void* item, const MenuRequest& request, const std::string& title) {
  g_signal_connect_data(
      item, "activate", G_CALLBACK(onActivate), new Choice{request, title},
      [](gpointer data, GClosure*) { delete static_cast<Choice*>(data); }, GConnectFlags(0));
}

}  // namespace filemanagers
