// The widget kit's surfaces for the screenshot program: each drawn in the light and the dark
// theme, left to right and right to left, as <surface>-<light|dark>-<ltr|rtl>.png.
#pragma once

#include <QPixmap>
#include <Qt>

#include <functional>
#include <vector>

namespace velto::gui {

struct ThemePalette;

struct ThemedSurface {
  const char* name;
  std::function<QPixmap(const ThemePalette& palette, Qt::LayoutDirection direction)> shoot;
};

// A surface that follows the desktop's own style (the tray's menu and its prompt): one PNG.
struct PlainSurface {
  const char* name;
  std::function<QPixmap()> shoot;
};

const std::vector<ThemedSurface>& themedSurfaces();
// The tray's menu in its states and its kill-switch prompt (tray_gallery.cpp).
const std::vector<PlainSurface>& traySurfaces();
// The main window in each state, its pages and the update dialog (window_gallery.cpp).
const std::vector<ThemedSurface>& windowSurfaces();
// The mode and settings pages in their states and with their dialogs (pages_gallery.cpp).
const std::vector<ThemedSurface>& pageSurfaces();
// The quick-entry popup, the locations tree and the profile rows (catalog_gallery.cpp).
const std::vector<ThemedSurface>& catalogSurfaces();

}  // namespace velto::gui
