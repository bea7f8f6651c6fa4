/*
 * Holds the light and dark colour sets and turns one into a Qt style sheet or a QPalette.
 * themePalette picks and completes a set; styleSheet looks for a sheet already filled for the same
 * palette and direction, and otherwise has fillStyleSheet put the colours, sizes and
 * direction-dependent declarations into the template read from the resources. The template and the
 * filled sheets are kept in function-local statics shared by all palettes. The filled sheets have
 * no lock, so styleSheet belongs on one thread.
 */
#include "gui/widgets/theme_palette.h"

#include <QColor>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QStringList>

#include <algorithm>
#include <utility>
#include <vector>

namespace velto::gui {
namespace {

// Leaves sidebarBg and sidebarBorder empty; themePalette fills them from windowBg, so a palette
// should be obtained there and not here.
ThemePalette lightPalette() {
  ThemePalette p;
  p.windowBg = QStringLiteral("#f1f3f6");
  p.sidebarHover = QStringLiteral("#eef1f5");  // blended into the window below
  p.sidebarActive = QStringLiteral("#E6F4EE");
  p.sidebarSelectedBg = QStringLiteral("#E6F4EE");
  p.sidebarSelectedText = QStringLiteral("#04784B");
  p.surface = QStringLiteral("#ffffff");
  p.surfaceBorder = QStringLiteral("#c2c9d6");
  p.chipBg = QStringLiteral("#f0f2f5");
  p.chipHoverBg = QStringLiteral("#cbd5e2");
  p.textPrimary = QStringLiteral("#172033");
  p.textMuted = QStringLiteral("#5f6673");
  p.disabledText = QStringLiteral("#868d9a");
  p.accent = QStringLiteral("#04955A");
  p.accentText = QStringLiteral("#166C3A");
  p.accentStrong = QStringLiteral("#037A4B");
  p.accentHover = QStringLiteral("#02633D");
  p.accentPressed = QStringLiteral("#014E30");
  p.warning = QStringLiteral("#B45309");
  p.error = QStringLiteral("#D23B3B");
  p.danger = QStringLiteral("#D93520");
  p.dangerHover = QStringLiteral("#C4321C");
  p.dangerPressed = QStringLiteral("#B12C19");
  // The colour is written into the text at once, so accentText must be assigned before this, and
  // changing it afterwards does not alter these declarations. They enter the sheet without another
  // pass over them, so a placeholder written here would stay unfilled.
  p.settingsSegmentSelectedDeclarations =
      QStringLiteral("background: #D7ECE1;\n    color: %1;\n    font-weight: 500;")
          .arg(p.accentText);
  return p;
}

// Has the same gaps as the light set, completed by themePalette, but its hover colour is kept as
// given here.
ThemePalette darkPalette() {
  ThemePalette p;
  p.windowBg = QStringLiteral("#10141c");
  p.sidebarHover = QStringLiteral("#222a37");
  p.sidebarActive = QStringLiteral("#12372A");
  p.sidebarSelectedBg = QStringLiteral("#12372A");
  p.sidebarSelectedText = QStringLiteral("#47B96D");
  p.surface = QStringLiteral("#181f2a");
  p.surfaceBorder = QStringLiteral("#3d4759");
  p.chipBg = QStringLiteral("#303438");
  p.chipHoverBg = QStringLiteral("#455365");
  p.textPrimary = QStringLiteral("#eef3f8");
  p.textMuted = QStringLiteral("#a7b0bd");
  p.disabledText = QStringLiteral("#6f7886");
  p.accent = QStringLiteral("#47B96D");
  p.accentText = QStringLiteral("#79D89B");
  p.accentStrong = QStringLiteral("#2A7D49");
  p.accentHover = QStringLiteral("#236B3E");
  p.accentPressed = QStringLiteral("#1D5A34");
  p.warning = QStringLiteral("#E0A63C");
  p.error = QStringLiteral("#E56060");
  p.danger = QStringLiteral("#D0351F");
  p.dangerHover = QStringLiteral("#BC2E1A");
  p.dangerPressed = QStringLiteral("#A82A16");
  // Unlike the light variant this sets no background, just the text colour and weight.
  p.settingsSegmentSelectedDeclarations =
      QStringLiteral("color: %1;\n    font-weight: 500;").arg(p.accentText);
  return p;
}

QString readTemplate() {
  QFile file(QStringLiteral(":/styles/main.qss"));
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    // qFatal ends the process, so no caller ever sees an empty template because of a failed open.
    qFatal("Could not load the Velto GUI style template");
  }
  return QString::fromUtf8(file.readAll());
}

}  // namespace

// Unknown is treated as light, so a palette comes back even without an application object.
ThemePalette themePalette(ColorScheme scheme) {
  ThemePalette p = scheme == ColorScheme::Dark ? darkPalette() : lightPalette();
  // The sidebar is blended into the window.
  p.sidebarBg = p.windowBg;
  // A border in the window's own colour makes the sidebar's edge disappear.
  p.sidebarBorder = p.windowBg;
  // Replaces the hover colour set in lightPalette, so a change to the light hover has to be made
  // here to have an effect.
  if (scheme != ColorScheme::Dark) p.sidebarHover = QStringLiteral("#e4e8ee");
  return p;
}

// Style sheet properties name physical sides, so each declaration that depends on reading
// direction is built here with the leading or trailing side put in. Left-to-right, the divider is
// on border-left and the chevron padding on padding-right; right-to-left they become border-right
// and padding-left. The fragments carry no closing semicolon.
ThemeDirectionFragments::ThemeDirectionFragments(Qt::LayoutDirection direction) {
  const bool rtl = direction == Qt::RightToLeft;
  const QString lead = rtl ? QStringLiteral("right") : QStringLiteral("left");
  const QString trail = rtl ? QStringLiteral("left") : QStringLiteral("right");
  // The colour stays a placeholder, since this type knows the direction but no palette;
  // fillStyleSheet resolves it.
  segmentDividerBorder = QStringLiteral("border-%1: 1px solid @surfaceBorder@").arg(lead);
  segmentStartNoDivider = QStringLiteral("border-%1: 0").arg(lead);
  segmentStartTopRadius = QStringLiteral("border-top-%1-radius: 6px").arg(lead);
  segmentStartBottomRadius = QStringLiteral("border-bottom-%1-radius: 6px").arg(lead);
  segmentEndTopRadius = QStringLiteral("border-top-%1-radius: 6px").arg(trail);
  segmentEndBottomRadius = QStringLiteral("border-bottom-%1-radius: 6px").arg(trail);
  attachedStartBottomRadius = QStringLiteral("border-bottom-%1-radius: 0px").arg(lead);
  attachedEndBottomRadius = QStringLiteral("border-bottom-%1-radius: 0px").arg(trail);
  chevronPadding = QStringLiteral("padding-%1: 28px").arg(trail);
  searchClearPadding = QStringLiteral("padding-%1: 32px").arg(trail);
  tabInnerDividerClear = QStringLiteral("border-%1: 0px").arg(lead);
  tabStartOuterBorder = QStringLiteral("border-%1: 1px solid @surfaceBorder@").arg(lead);
  tabStartTopRadius = QStringLiteral("border-top-%1-radius: 6px").arg(lead);
  tabStartBottomRadius = QStringLiteral("border-bottom-%1-radius: 0px").arg(lead);
  tabEndTopRadius = QStringLiteral("border-top-%1-radius: 6px").arg(trail);
  tabEndBottomRadius = QStringLiteral("border-bottom-%1-radius: 0px").arg(trail);
}

const QString& styleSheetTemplate() {
  // Read on the first call and kept until the process ends, which is why a reference can be
  // returned.
  static const QString text = readTemplate();
  return text;
}

namespace {

struct FilledSheet {
  ThemePalette palette;
  Qt::LayoutDirection direction;
  QString sheet;
};

// The sheets filled so far: a start fills the same one for the window's constructor and again for
// its first applyTheme, and every dialog fills it anew. The light and dark palettes in two
// directions are four; a palette of its own (a test's) takes the place of the oldest.
std::vector<FilledSheet>& filledSheets() {
  static std::vector<FilledSheet> sheets;
  return sheets;
}

}  // namespace

// Returns the stored sheet when both direction and palette are equal, so a palette with one
// changed colour is filled anew. The result is returned by value because an entry can be moved or
// erased by a later call.
QString ThemePalette::styleSheet(Qt::LayoutDirection direction) const {
  // Qt::LayoutDirectionAuto becomes left-to-right and so shares that entry instead of taking one
  // of its own.
  if (direction != Qt::RightToLeft) direction = Qt::LeftToRight;
  std::vector<FilledSheet>& filled = filledSheets();
  for (const FilledSheet& f : filled) {
    if (f.direction == direction && f.palette == *this) return f.sheet;
  }
  // Entries are appended, so the first is the one filled longest ago, however recently it was
  // used. Making room before the push keeps the vector at four at most.
  if (filled.size() == 4) filled.erase(filled.begin());
  filled.push_back({*this, direction, fillStyleSheet(direction)});
  return filled.back().sheet;
}

// Works in two stages: the direction fragments have their own placeholders filled from the
// palette, then the template is filled from the completed table. A new palette field needs an
// entry in the table before the template can use it; a name without one stays in the sheet as
// written.
QString ThemePalette::fillStyleSheet(Qt::LayoutDirection direction) const {
  const ThemeDirectionFragments f(direction);
  const QString sidebarMinWidth = QStringLiteral("92");
  const QString sidebarButtonMinHeight = QStringLiteral("72");
  const QString sidebarLabelFontPx = QStringLiteral("12");
  // Every placeholder of the template, filled in one pass over it (one pass per name over 30 KB
  // cost a start 3 M instructions). Fragments come first: two of them carry @surfaceBorder@,
  // which is filled inside the fragment before it is put in.
  const std::vector<std::pair<const char*, const QString*>> replacements = {
      {"@segmentDividerBorder@", &f.segmentDividerBorder},
      {"@segmentStartNoDivider@", &f.segmentStartNoDivider},
      {"@segmentStartTopRadius@", &f.segmentStartTopRadius},
      {"@segmentStartBottomRadius@", &f.segmentStartBottomRadius},
      {"@segmentEndTopRadius@", &f.segmentEndTopRadius},
      {"@segmentEndBottomRadius@", &f.segmentEndBottomRadius},
      {"@attachedStartBottomRadius@", &f.attachedStartBottomRadius},
      {"@attachedEndBottomRadius@", &f.attachedEndBottomRadius},
      {"@chevronPadding@", &f.chevronPadding},
      {"@searchClearPadding@", &f.searchClearPadding},
      {"@tabInnerDividerClear@", &f.tabInnerDividerClear},
      {"@tabStartOuterBorder@", &f.tabStartOuterBorder},
      {"@tabStartTopRadius@", &f.tabStartTopRadius},
      {"@tabStartBottomRadius@", &f.tabStartBottomRadius},
      {"@tabEndTopRadius@", &f.tabEndTopRadius},
      {"@tabEndBottomRadius@", &f.tabEndBottomRadius},
      {"@windowBg@", &windowBg},
      {"@sidebarBg@", &sidebarBg},
      {"@sidebarBorder@", &sidebarBorder},
      {"@sidebarHover@", &sidebarHover},
      {"@sidebarActive@", &sidebarActive},
      {"@sidebarSelectedBg@", &sidebarSelectedBg},
      {"@sidebarSelectedText@", &sidebarSelectedText},
      {"@settingsSegmentSelectedDeclarations@", &settingsSegmentSelectedDeclarations},
      {"@surface@", &surface},
      {"@surfaceBorder@", &surfaceBorder},
      {"@textPrimary@", &textPrimary},
      {"@textMuted@", &textMuted},
      {"@disabledText@", &disabledText},
      {"@accent@", &accent},
      {"@accentStrong@", &accentStrong},
      {"@accentHover@", &accentHover},
      {"@accentPressed@", &accentPressed},
      {"@warning@", &warning},
      {"@error@", &error},
      {"@danger@", &danger},
      {"@dangerHover@", &dangerHover},
      {"@dangerPressed@", &dangerPressed},
      {"@sidebarMinWidth@", &sidebarMinWidth},
      {"@sidebarButtonMinHeight@", &sidebarButtonMinHeight},
      {"@sidebarLabelFontPx@", &sidebarLabelFontPx},
  };
  // Must equal the number of fragment entries at the head of the table. A fragment placed beyond
  // it would skip the first stage, and any placeholder inside it would reach the sheet as plain
  // text.
  constexpr size_t kFragments = 16;  // the first entries; the palette's and the sizes' follow
  using Table = std::vector<std::pair<const char*, const QString*>>;
  // Fills text left to right with table's entries from `first` on: an '@' where a name starts is
  // replaced with its value; any other '@' stays as it is.
  const auto fill = [](QStringView text, const Table& table, size_t first) {
    QString out;
    // Room for a quarter more than the input, to spare repeated growth; a longer result still
    // works.
    out.reserve(text.size() + text.size() / 4);
    qsizetype at = 0;
    for (qsizetype mark; (mark = text.indexOf(QLatin1Char('@'), at)) >= 0;) {
      out += text.mid(at, mark - at);
      const QStringView rest = text.mid(mark);
      // Assumes no match and steps over just this '@'. In "@x@surface@" the first '@' and the x
      // are copied, and the second '@' is still found as the start of a name.
      at = mark + 1;
      const auto named = std::find_if(table.begin() + first, table.end(), [rest](const auto& e) {
        return rest.startsWith(QLatin1String(e.first));
      });
      if (named == table.end()) {
        out += QLatin1Char('@');
        continue;
      }
      out += *named->second;
      // Continues after the whole placeholder, closing '@' included, so that one is not taken for
      // the start of another.
      at = mark + QLatin1String(named->first).size();
    }
    out += text.mid(at);
    return out;
  };
  std::vector<QString> fragments;
  // The table keeps pointers to these strings, so the vector must not reallocate while it grows.
  fragments.reserve(kFragments);
  Table table = replacements;
  for (size_t i = 0; i < kFragments; ++i) {
    // Searching from kFragments on offers just palette and size entries: with the light palette,
    // "border-left: 1px solid @surfaceBorder@" becomes "border-left: 1px solid #c2c9d6". One
    // fragment cannot contain another.
    fragments.push_back(fill(*replacements[i].second, replacements, kFragments));
    table[i].second = &fragments[i];
  }
  return fill(styleSheetTemplate(), table, 0);
}

// Uses the application's layout direction at the time of the call, so it has to be called again
// after the direction changes. Without a GUI application it falls back to left-to-right.
QString ThemePalette::applicationStyleSheet() const {
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
    return styleSheet(Qt::LeftToRight);
  }
  return styleSheet(QGuiApplication::layoutDirection());
}

// Gives widgets and delegates that paint from a QPalette the same colours as the style sheet. The
// values for all groups are set first and the Disabled ones after them, since a later All would
// overwrite the Disabled colours.
QPalette ThemePalette::toQPalette() const {
  // Roles not set below keep what a default QPalette has.
  QPalette p;
  const auto set = [&p](QPalette::ColorGroup group, QPalette::ColorRole role, const QColor& c) {
    p.setBrush(group, role, QBrush(c));
  };
  // These two also give the shading roles: Light is the surface 15 percent brighter, where white
  // stays white, and Dark and Shadow are darker steps of the border.
  const QColor surfaceColor(surface);
  const QColor borderColor(surfaceBorder);
  set(QPalette::All, QPalette::Window, QColor(windowBg));
  set(QPalette::All, QPalette::WindowText, QColor(textPrimary));
  set(QPalette::All, QPalette::Base, surfaceColor);
  set(QPalette::All, QPalette::AlternateBase, QColor(windowBg));
  set(QPalette::All, QPalette::ToolTipBase, surfaceColor);
  set(QPalette::All, QPalette::ToolTipText, QColor(textPrimary));
  set(QPalette::All, QPalette::Text, QColor(textPrimary));
  set(QPalette::All, QPalette::Button, surfaceColor);
  set(QPalette::All, QPalette::ButtonText, QColor(textPrimary));
  set(QPalette::All, QPalette::BrightText, QColor(textPrimary));
  set(QPalette::All, QPalette::Light, surfaceColor.lighter(115));
  set(QPalette::All, QPalette::Midlight, surfaceColor);
  set(QPalette::All, QPalette::Mid, borderColor);
  set(QPalette::All, QPalette::Dark, borderColor.darker(120));
  set(QPalette::All, QPalette::Shadow, borderColor.darker(140));
  set(QPalette::All, QPalette::Highlight, QColor(accentStrong));
  set(QPalette::All, QPalette::HighlightedText, QColor(Qt::white));
  set(QPalette::All, QPalette::PlaceholderText, QColor(textMuted));
  set(QPalette::Disabled, QPalette::WindowText, QColor(disabledText));
  set(QPalette::Disabled, QPalette::Text, QColor(disabledText));
  set(QPalette::Disabled, QPalette::ButtonText, QColor(disabledText));
  set(QPalette::Disabled, QPalette::Highlight, borderColor);
  set(QPalette::Disabled, QPalette::HighlightedText, QColor(disabledText));
  // Writes the Link role, which paletteAccent reads back; setting Link after this would change the
  // accent.
  setPaletteAccent(p, QColor(accent), QColor(disabledText));
  return p;
}

}  // namespace velto::gui
