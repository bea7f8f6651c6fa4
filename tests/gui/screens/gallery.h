// The widget kit's surfaces for the screenshot program: each drawn in the light and the dark
// theme, left to right and right to left, as <surface>-<light|dark>-<ltr|rtl>.png.
#pragma once

#include <QPixmap>
#include <QWidget>
#include <Qt>

#include <functional>
#include <memory>
#include <vector>

namespace velto::gui {

struct ThemePalette;

// A page's stand-in window: the styled window background in the direction, margins 16
// (pages_gallery.cpp).
std::unique_ptr<QWidget> pageRoot(const ThemePalette& p, Qt::LayoutDirection direction);
// The palette pushed into the root's custom widgets, then the root at size, shown and grabbed.
QPixmap grabRoot(QWidget* root, const ThemePalette& p, QSize size);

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
// The account page, the profile editor and the examples (profiles_gallery.cpp).
const std::vector<ThemedSurface>& profileSurfaces();
// The Locations page in its states (locations_gallery.cpp).
const std::vector<ThemedSurface>& locationsSurfaces();

}  // namespace velto::gui
