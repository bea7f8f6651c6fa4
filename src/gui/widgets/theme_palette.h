// Every colour the desktop program shows comes from one ThemePalette: 25 named roles, in a light
// and a dark variant. From it come the application style sheet (the template ":/styles/main.qss"
// filled with the palette, the direction fragments and the sidebar metrics), a QPalette, and the
// colours the custom widgets read directly.
//
// The look of every page is a contract between widgets and the template: styled widgets carry
// object names beginning with "Velto" and dynamic properties beginning with "velto", and the
// template selects them; a widget whose such property changes at run time is re-polished.
//
// Palettes, fragments and style sheets are plain values; every consumer keeps a copy of the
// palette last applied. The template is read once per process, and a sheet is filled once per
// palette and direction (the last four are kept). GUI thread only.
#pragma once

#include <QPalette>
#include <QString>
#include <Qt>

#include "gui/widgets/qt_compat.h"

namespace velto::gui {

struct ThemePalette {
  QString windowBg;
  QString sidebarBg;
  QString sidebarBorder;
  QString sidebarHover;
  QString sidebarActive;
  QString sidebarSelectedBg;
  QString sidebarSelectedText;
  QString settingsSegmentSelectedDeclarations;  // style declarations, not a colour
  QString surface;
  QString surfaceBorder;
  QString chipBg;
  QString chipHoverBg;
  QString textPrimary;
  QString textMuted;
  QString disabledText;
  QString accent;
  QString accentText;
  QString accentStrong;
  QString accentHover;
  QString accentPressed;
  QString warning;
  QString error;
  QString danger;
  QString dangerHover;
  QString dangerPressed;

  // The template filled for a direction; Qt::LayoutDirectionAuto counts as left to right.
  QString styleSheet(Qt::LayoutDirection direction) const;
  // styleSheet for the application's layout direction, left to right without an application.
  QString applicationStyleSheet() const;
  QPalette toQPalette() const;

  bool operator==(const ThemePalette&) const = default;

 private:
  // styleSheet's work: the template filled anew (styleSheet keeps what it filled).
  QString fillStyleSheet(Qt::LayoutDirection direction) const;
};

// The dark variant for ColorScheme::Dark, the light one for Light and Unknown.
ThemePalette themePalette(ColorScheme scheme);

// The 16 direction-dependent declarations of the template (each without its semicolon);
// "leading" is left in left to right and right in right to left.
struct ThemeDirectionFragments {
  explicit ThemeDirectionFragments(Qt::LayoutDirection direction);

  QString segmentDividerBorder;
  QString segmentStartNoDivider;
  QString segmentStartTopRadius;
  QString segmentStartBottomRadius;
  QString segmentEndTopRadius;
  QString segmentEndBottomRadius;
  QString attachedStartBottomRadius;
  QString attachedEndBottomRadius;
  QString chevronPadding;
  QString searchClearPadding;
  QString tabInnerDividerClear;
  QString tabStartOuterBorder;
  QString tabStartTopRadius;
  QString tabStartBottomRadius;
  QString tabEndTopRadius;
  QString tabEndBottomRadius;
};

// The template as read from the resources (read once; the program stops with "Could not load the
// Velto GUI style template" when it cannot be opened).
const QString& styleSheetTemplate();

}  // namespace velto::gui
