// The strip of page buttons on the leading side of the main window: VPN, Locations, Mode and
// Settings at the top, Account at the bottom (indices 0 to 4, the main window's page indices).
// It only reports clicks (pageRequested) and shows the page the window reports
// (setCurrentIndex); it never switches pages itself. Its icons are the SVGs tinted with the
// theme's colours, rebuilt by applyTheme (none until the first call).
#pragma once

#include <QList>
#include <QWidget>

class QIcon;
class QToolButton;

namespace velto::gui {

struct ThemePalette;

class NavigationSidebar : public QWidget {
  Q_OBJECT

 public:
  explicit NavigationSidebar(QWidget* parent = nullptr);

  // Checks the button of index (none for an index outside 0..4); a button left unchecked loses
  // the keyboard focus.
  void setCurrentIndex(int index);
  // The button's text, empty outside 0..4.
  QString pageTitle(int index) const;
  void applyTheme(const ThemePalette& palette);

  QToolButton* button(int index) const;

 signals:
  void pageRequested(int index);

 private:
  void addPageButton(const QString& objectName, const QString& text, const QString& iconPath,
                     int index);

  QList<QToolButton*> buttons_;
};

// The sidebar's icon of an SVG: 24 by 24 at ratios 1, 2 and 3, muted at rest, the selected text
// colour when checked, the primary text under the mouse, the disabled text when disabled.
QIcon sidebarIcon(const QString& path, const ThemePalette& palette);

}  // namespace velto::gui
