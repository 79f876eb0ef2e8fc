#pragma once
// The emblem folder on the icon theme of a GTK 3 file manager (Nemo, Caja).
#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace filemanagers {

// The emblem folder on the default icon theme's search path; setting the path again
// makes the theme read its folders at once, so that a new emblem file is found.
inline void showEmblemFolder(const std::string& folder) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme == nullptr) return;
  gchar** current = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &current, &count);
  std::vector<const gchar*> path;
  for (gint i = 0; i < count; ++i)
    if (folder != current[i]) path.push_back(current[i]);
  path.push_back(folder.c_str());
  gtk_icon_theme_set_search_path(theme, path.data(), static_cast<gint>(path.size()));
  g_strfreev(current);
}

}  // namespace filemanagers
