// The theme: both palettes against the table of colour roles written out here, the style-sheet
// fill (placeholders, direction fragments, Auto as left to right), the QPalette with its
// Disabled overrides and the accent through the Qt 6.4 shim, the template's absence in a child,
// and a few contract samples painted offscreen and read at one pixel.
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gui/widgets/qt_compat.h"
#include "gui/widgets/theme_palette.h"
#include "support/child_process.h"
#include "support/test_support.h"

// Rcc names the initialisers of the style resources after the resource target.
inline void registerStyleResources() { Q_INIT_RESOURCE(velto_gui_styles); }
// The initialiser and its cleanup sit outside every namespace because Qt's resource macros declare
// functions that must be found at global scope.
inline void unregisterStyleResources() { Q_CLEANUP_RESOURCE(velto_gui_styles); }

namespace velto::gui {
namespace {

// Without any application object: applicationStyleSheet must be the left-to-right sheet.
[[maybe_unused]] const bool kNoApplicationChild = [] {
  // This runs while static objects are being set up, before main, so no application object can
  // exist yet. In an ordinary test run ChildArg does not match, the lambda returns false and the
  // tests go on as usual.
  if (!testing::ChildArg("gui-sheet-no-app")) return false;
  registerStyleResources();
  const ThemePalette p = themePalette(ColorScheme::Light);
  // Equality with the left-to-right sheet would prove little if both directions gave the same
  // text, so the sheet must also differ from the right-to-left one.
  const bool same = QCoreApplication::instance() == nullptr &&
                    p.applicationStyleSheet() == p.styleSheet(Qt::LeftToRight) &&
                    p.applicationStyleSheet() != p.styleSheet(Qt::RightToLeft);
  // _exit ends the child here, without running main, the tests or any static destructors; the exit
  // status is the whole answer to the parent.
  _exit(same ? 0 : 1);
}();

// With the style resources gone the first style sheet stops the program.
[[maybe_unused]] const bool kNoTemplateChild = [] {
  if (!testing::ChildArg("gui-sheet-no-template")) return false;
  // The resources have to go before the first styleSheet call, since a template that was already
  // loaded would be served from the cache.
  unregisterStyleResources();
  (void)themePalette(ColorScheme::Light).styleSheet(Qt::LeftToRight);
  // Reached only if styleSheet returned. Status 0 is therefore the failure that
  // MissingTemplateStopsTheProgram looks for.
  _exit(0);
}();

// The member pointer lets one row read the same field from the light and the dark palette; the
// role name serves the failure messages.
struct RoleRow {
  const char* role;
  QString ThemePalette::*field;
  const char* light;
  const char* dark;
};

// The expected values are written out by hand and not derived from the palette, so a deliberate
// colour change has to be made here as well. One row holds style declarations instead of a colour,
// and its dark variant sets no background.
const std::vector<RoleRow>& roleTable() {
  static const std::vector<RoleRow> rows = {
      {"windowBg", &ThemePalette::windowBg, "#f1f3f6", "#10141c"},
      {"sidebarBg", &ThemePalette::sidebarBg, "#f1f3f6", "#10141c"},
      {"sidebarBorder", &ThemePalette::sidebarBorder, "#f1f3f6", "#10141c"},
      {"sidebarHover", &ThemePalette::sidebarHover, "#e4e8ee", "#222a37"},
      {"sidebarActive", &ThemePalette::sidebarActive, "#E6F4EE", "#12372A"},
      {"sidebarSelectedBg", &ThemePalette::sidebarSelectedBg, "#E6F4EE", "#12372A"},
      {"sidebarSelectedText", &ThemePalette::sidebarSelectedText, "#04784B", "#47B96D"},
      {"settingsSegmentSelectedDeclarations", &ThemePalette::settingsSegmentSelectedDeclarations,
       "background: #D7ECE1;\n    color: #166C3A;\n    font-weight: 500;",
       "color: #79D89B;\n    font-weight: 500;"},
      {"surface", &ThemePalette::surface, "#ffffff", "#181f2a"},
      {"surfaceBorder", &ThemePalette::surfaceBorder, "#c2c9d6", "#3d4759"},
      {"chipBg", &ThemePalette::chipBg, "#f0f2f5", "#303438"},
      {"chipHoverBg", &ThemePalette::chipHoverBg, "#cbd5e2", "#455365"},
      {"textPrimary", &ThemePalette::textPrimary, "#172033", "#eef3f8"},
      {"textMuted", &ThemePalette::textMuted, "#5f6673", "#a7b0bd"},
      {"disabledText", &ThemePalette::disabledText, "#868d9a", "#6f7886"},
      {"accent", &ThemePalette::accent, "#04955A", "#47B96D"},
      {"accentText", &ThemePalette::accentText, "#166C3A", "#79D89B"},
      {"accentStrong", &ThemePalette::accentStrong, "#037A4B", "#2A7D49"},
      {"accentHover", &ThemePalette::accentHover, "#02633D", "#236B3E"},
      {"accentPressed", &ThemePalette::accentPressed, "#014E30", "#1D5A34"},
      {"warning", &ThemePalette::warning, "#B45309", "#E0A63C"},
      {"error", &ThemePalette::error, "#D23B3B", "#E56060"},
      {"danger", &ThemePalette::danger, "#D93520", "#D0351F"},
      {"dangerHover", &ThemePalette::dangerHover, "#C4321C", "#BC2E1A"},
      {"dangerPressed", &ThemePalette::dangerPressed, "#B12C19", "#A82A16"},
  };
  return rows;
}

TEST(ThemePalette, BothVariantsRoleByRole) {
  // Pins the table's length so that a row cannot be dropped unnoticed. A field newly added to
  // ThemePalette is not caught by this and needs its own row.
  ASSERT_EQ(roleTable().size(), 25u);
  const ThemePalette light = themePalette(ColorScheme::Light);
  const ThemePalette dark = themePalette(ColorScheme::Dark);
  for (const RoleRow& r : roleTable()) {
    // The texts are compared as strings, so the case of the hex digits counts: "#e6f4ee" would not
    // match "#E6F4EE".
    EXPECT_EQ((light.*r.field).toStdString(), r.light) << "light " << r.role;
    EXPECT_EQ((dark.*r.field).toStdString(), r.dark) << "dark " << r.role;
  }
  // An unknown system scheme falls back to the light palette, compared here as a whole.
  EXPECT_EQ(themePalette(ColorScheme::Unknown), light);
}

// These are 16 direction fragments, 22 palette fields and 3 metrics. The palette's chipBg,
// chipHoverBg and accentText are left out, because the template does not use them.
const QStringList& placeholders() {
  static const QStringList names = {"segmentDividerBorder",
                                    "segmentStartNoDivider",
                                    "segmentStartTopRadius",
                                    "segmentStartBottomRadius",
                                    "segmentEndTopRadius",
                                    "segmentEndBottomRadius",
                                    "attachedStartBottomRadius",
                                    "attachedEndBottomRadius",
                                    "chevronPadding",
                                    "searchClearPadding",
                                    "tabInnerDividerClear",
                                    "tabStartOuterBorder",
                                    "tabStartTopRadius",
                                    "tabStartBottomRadius",
                                    "tabEndTopRadius",
                                    "tabEndBottomRadius",
                                    "windowBg",
                                    "sidebarBg",
                                    "sidebarBorder",
                                    "sidebarHover",
                                    "sidebarActive",
                                    "sidebarSelectedBg",
                                    "sidebarSelectedText",
                                    "settingsSegmentSelectedDeclarations",
                                    "surface",
                                    "surfaceBorder",
                                    "textPrimary",
                                    "textMuted",
                                    "disabledText",
                                    "accent",
                                    "accentStrong",
                                    "accentHover",
                                    "accentPressed",
                                    "warning",
                                    "error",
                                    "danger",
                                    "dangerHover",
                                    "dangerPressed",
                                    "sidebarMinWidth",
                                    "sidebarButtonMinHeight",
                                    "sidebarLabelFontPx"};
  return names;
}

// Returns the names without their @ signs, so "1px solid @surfaceBorder@" gives "surfaceBorder".
// Repeats collapse in the set, and a name containing a digit or an underscore would not be seen.
QSet<QString> placeholdersIn(const QString& text) {
  QSet<QString> found;
  static const QRegularExpression re(QStringLiteral("@([A-Za-z]+)@"));
  for (auto it = re.globalMatch(text); it.hasNext();) found.insert(it.next().captured(1));
  return found;
}

TEST(ThemePalette, StyleSheetFill) {
  // The comparison below works on sets, which would hide a name listed twice; the fixed count
  // narrows that gap.
  ASSERT_EQ(placeholders().size(), 41);
  const QString& tmpl = styleSheetTemplate();
  // Equality of the sets works both ways: it fails on a placeholder the template uses but the list
  // lacks, and on a listed one the template no longer uses.
  EXPECT_EQ(placeholdersIn(tmpl), QSet<QString>(placeholders().begin(), placeholders().end()));
  // The metrics are filled in as bare numbers, so the unit has to stand in the template:
  // "@sidebarMinWidth@px" becomes "92px".
  for (const char* metric :
       {"@sidebarMinWidth@px", "@sidebarButtonMinHeight@px", "@sidebarLabelFontPx@px"}) {
    EXPECT_TRUE(tmpl.contains(QLatin1String(metric))) << metric;
  }
  // Besides placeholders the template's only colour is white.
  static const QRegularExpression colour(QStringLiteral("#[0-9A-Fa-f]{6}"));
  QSet<QString> literal;
  for (auto it = colour.globalMatch(tmpl); it.hasNext();) literal.insert(it.next().captured(0));
  // A colour typed straight into the template would stay the same in both schemes, so all others
  // have to come through a placeholder. The set compares text, which means white must also be
  // written in lower case.
  EXPECT_EQ(literal, QSet<QString>{QStringLiteral("#ffffff")});

  for (ColorScheme scheme : {ColorScheme::Light, ColorScheme::Dark}) {
    const ThemePalette p = themePalette(scheme);
    for (Qt::LayoutDirection d : {Qt::LeftToRight, Qt::RightToLeft}) {
      const QString sheet = p.styleSheet(d);
      // Some direction fragments carry a placeholder of their own, such as @surfaceBorder@ in the
      // segment divider. An empty result shows that these inner ones were filled too.
      EXPECT_TRUE(placeholdersIn(sheet).isEmpty()) << int(scheme) << " " << int(d);
      EXPECT_TRUE(sheet.contains("min-width: 92px"));
      EXPECT_TRUE(sheet.contains("min-height: 72px"));
      EXPECT_TRUE(sheet.contains("font-size: 12px"));
      EXPECT_TRUE(sheet.contains(p.settingsSegmentSelectedDeclarations));
    }
    EXPECT_EQ(p.styleSheet(Qt::LayoutDirectionAuto), p.styleSheet(Qt::LeftToRight));
  }
  EXPECT_EQ(styleSheetTemplate(), tmpl);  // the cached template is not changed

  const ThemePalette light = themePalette(ColorScheme::Light);
  const QString ltr = light.styleSheet(Qt::LeftToRight);
  const QString rtl = light.styleSheet(Qt::RightToLeft);
  // The segment divider and the first tab's outer border, on the leading side.
  const qsizetype leading =
      tmpl.count("@segmentDividerBorder@") + tmpl.count("@tabStartOuterBorder@");
  // Guards the counts below, which would otherwise also pass as 0 equal to 0 if both placeholders
  // vanished from the template.
  EXPECT_GE(leading, 2);
  // #c2c9d6 is the light surfaceBorder. An exact count shows that each leading-side placeholder
  // became one such border and that no other rule writes a left border of this kind by hand.
  EXPECT_EQ(ltr.count("border-left: 1px solid #c2c9d6"), leading);
  EXPECT_EQ(ltr.count("border-right: 1px solid #c2c9d6"), 0);
  EXPECT_EQ(rtl.count("border-right: 1px solid #c2c9d6"), leading);
  EXPECT_EQ(rtl.count("border-left: 1px solid #c2c9d6"), 0);
  // The chevron's padding lies on the trailing side, opposite to the divider, so it changes from
  // right to left when the layout is mirrored.
  EXPECT_TRUE(ltr.contains("padding-right: 28px"));
  EXPECT_TRUE(rtl.contains("padding-left: 28px"));
  // Mirroring must move the rounded corners without adding or losing any, so the left ones of one
  // sheet are as many as the right ones of the other.
  EXPECT_EQ(ltr.count("border-top-left-radius: 6px"), rtl.count("border-top-right-radius: 6px"));
}

// Checks the fragments before they reach the sheet. "Start" means left in a left-to-right layout
// and right in the mirrored one, and "End" the reverse, so the samples are spread over both sides
// and both directions.
TEST(ThemePalette, DirectionFragments) {
  const ThemeDirectionFragments ltr(Qt::LeftToRight);
  const ThemeDirectionFragments rtl(Qt::RightToLeft);
  const ThemeDirectionFragments automatic(Qt::LayoutDirectionAuto);
  // The colour is still a placeholder at this stage; the fragments depend on the direction alone
  // and not on the scheme.
  EXPECT_EQ(ltr.segmentDividerBorder, "border-left: 1px solid @surfaceBorder@");
  EXPECT_EQ(rtl.segmentDividerBorder, "border-right: 1px solid @surfaceBorder@");
  EXPECT_EQ(ltr.segmentStartNoDivider, "border-left: 0");
  EXPECT_EQ(rtl.segmentEndTopRadius, "border-top-left-radius: 6px");
  EXPECT_EQ(ltr.attachedEndBottomRadius, "border-bottom-right-radius: 0px");
  EXPECT_EQ(rtl.chevronPadding, "padding-left: 28px");
  EXPECT_EQ(ltr.searchClearPadding, "padding-right: 32px");
  EXPECT_EQ(rtl.tabInnerDividerClear, "border-right: 0px");
  EXPECT_EQ(rtl.tabStartBottomRadius, "border-bottom-right-radius: 0px");
  EXPECT_EQ(ltr.tabEndTopRadius, "border-top-right-radius: 6px");
  EXPECT_EQ(automatic.tabStartOuterBorder, ltr.tabStartOuterBorder);
}

TEST(ThemePalette, QPaletteTable) {
  for (ColorScheme scheme : {ColorScheme::Light, ColorScheme::Dark}) {
    const ThemePalette t = themePalette(scheme);
    const QPalette p = t.toQPalette();
    // One row gives a role's colour for the Active and Inactive groups and, where it differs, for
    // Disabled.
    struct Entry {
      QPalette::ColorRole role;
      QColor all;
      QColor disabled;  // invalid: as for all groups
    };
    const QColor surface(t.surface), border(t.surfaceBorder), disabled(t.disabledText);
    // Highlight is the one role whose Disabled colour is the border instead of the disabled text.
    // That keeps HighlightedText, which does turn to the disabled text, distinct from its
    // background.
    const Entry entries[] = {
        {QPalette::Window, QColor(t.windowBg), {}},
        {QPalette::WindowText, QColor(t.textPrimary), disabled},
        {QPalette::Base, surface, {}},
        {QPalette::AlternateBase, QColor(t.windowBg), {}},
        {QPalette::ToolTipBase, surface, {}},
        {QPalette::ToolTipText, QColor(t.textPrimary), {}},
        {QPalette::Text, QColor(t.textPrimary), disabled},
        {QPalette::Button, surface, {}},
        {QPalette::ButtonText, QColor(t.textPrimary), disabled},
        {QPalette::BrightText, QColor(t.textPrimary), {}},
        {QPalette::Light, surface.lighter(115), {}},
        {QPalette::Midlight, surface, {}},
        {QPalette::Mid, border, {}},
        {QPalette::Dark, border.darker(120), {}},
        {QPalette::Shadow, border.darker(140), {}},
        {QPalette::Highlight, QColor(t.accentStrong), border},
        {QPalette::HighlightedText, QColor(Qt::white), disabled},
        {QPalette::PlaceholderText, QColor(t.textMuted), {}},
    };
    for (const Entry& e : entries) {
      for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive}) {
        EXPECT_EQ(p.color(g, e.role), e.all) << "role " << e.role << " group " << g;
      }
      // A default-built QColor is invalid, so rows with {} expect the Disabled group to repeat the
      // common colour.
      EXPECT_EQ(p.color(QPalette::Disabled, e.role), e.disabled.isValid() ? e.disabled : e.all)
          << "role " << e.role << " disabled";
    }
    // The accent is read through the shim instead of a table row, because QPalette has an Accent
    // role only from Qt 6.6 on.
    EXPECT_EQ(paletteAccent(p, QPalette::Active), QColor(t.accent));
    EXPECT_EQ(paletteAccent(p, QPalette::Inactive), QColor(t.accent));
    EXPECT_EQ(paletteAccent(p, QPalette::Disabled), disabled);
  }
  // Called without a group to cover the default argument. QColor::name writes lower-case digits,
  // so the palette's "#47B96D" reads back as "#47b96d".
  EXPECT_EQ(paletteAccent(themePalette(ColorScheme::Dark).toQPalette()).name(QColor::HexRgb),
            "#47b96d");
}

TEST(ThemePalette, ApplicationStyleSheetFollowsTheApplication) {
  const ThemePalette p = themePalette(ColorScheme::Dark);
  // The direction is global to the application. Going right to left first and left to right second
  // proves that the sheet follows it, and leaves the usual direction for later tests.
  QApplication::setLayoutDirection(Qt::RightToLeft);
  EXPECT_EQ(p.applicationStyleSheet(), p.styleSheet(Qt::RightToLeft));
  QApplication::setLayoutDirection(Qt::LeftToRight);
  EXPECT_EQ(p.applicationStyleSheet(), p.styleSheet(Qt::LeftToRight));

  // The child is this same test binary, found through Linux's /proc. The role variable makes
  // kNoApplicationChild take over before main.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(testing::WaitExit(testing::Spawn({"env", "VELTO_TEST_ROLE=gui-sheet-no-app", self})),
            0);
}

TEST(ThemePalette, MissingTemplateStopsTheProgram) {
  testing::TempDir dir;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const pid_t pid =
      testing::Spawn({"env", "VELTO_TEST_ROLE=gui-sheet-no-template", self}, dir / "log");
  // A non-zero status could have other causes, such as a failed start, so the child's log must
  // also contain the message about the template.
  EXPECT_NE(testing::WaitExit(pid), 0);
  std::ifstream in(dir / "log");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find("Could not load the Velto GUI style template"), std::string::npos)
      << log.str();
}

TEST(ColorSchemeShim, FollowsTheApplicationPalette) {
  // The application palette is shared by all tests in the process, so it is kept here and put back
  // at the end.
  const QPalette original = QApplication::palette();
  ColorSchemeWatcher watcher;
  QSignalSpy spy(&watcher, &ColorSchemeWatcher::changed);

  QApplication::setPalette(themePalette(ColorScheme::Dark).toQPalette());
  EXPECT_EQ(systemColorScheme(), ColorScheme::Dark);
  // ASSERT rather than EXPECT, since the next line indexes the first signal. One signal also means
  // that the palette in place at the start counted as light.
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.at(0).at(0).value<ColorScheme>(), ColorScheme::Dark);

  // Another dark palette keeps the scheme: no signal.
  QPalette otherDark = themePalette(ColorScheme::Dark).toQPalette();
  // #202020 has a lightness of 32, well below the limit of 128, so the colour changes while the
  // scheme does not.
  otherDark.setColor(QPalette::Window, QColor("#202020"));
  QApplication::setPalette(otherDark);
  EXPECT_EQ(spy.count(), 1);

  QApplication::setPalette(themePalette(ColorScheme::Light).toQPalette());
  EXPECT_EQ(systemColorScheme(), ColorScheme::Light);
  ASSERT_EQ(spy.count(), 2);
  EXPECT_EQ(spy.at(1).at(0).value<ColorScheme>(), ColorScheme::Light);
  // Lightness exactly 128 counts as light.
  QPalette mid = original;
  // With hue and saturation 0 this is a plain grey whose lightness is exactly the limit, which a
  // comparison with the wrong strictness would put on the dark side.
  mid.setColor(QPalette::Window, QColor::fromHsl(0, 0, 128));
  QApplication::setPalette(mid);
  EXPECT_EQ(systemColorScheme(), ColorScheme::Light);
  EXPECT_EQ(spy.count(), 2);
  QApplication::setPalette(original);
}

// A themed sample rendered offscreen, read at one pixel inside its fill.
QColor fillOf(QWidget& w, const ThemePalette& p, QPoint at = {8, -1}) {
  w.setStyleSheet(p.styleSheet(Qt::LeftToRight));
  w.resize(160, 48);
  // The sheet must be resolved before the widget is grabbed, or the picture could show the
  // unstyled button.
  w.ensurePolished();
  const QImage image = w.grab().toImage();
  // A negative y stands for the middle row. With the default point an image 48 pixels high is read
  // at (8, 24), inside the left edge and clear of the short centred label.
  return image.pixelColor(at.x(), at.y() < 0 ? image.height() / 2 : at.y());
}

TEST(StyleContract, PrimaryActionSamples) {
  for (ColorScheme scheme : {ColorScheme::Light, ColorScheme::Dark}) {
    const ThemePalette p = themePalette(scheme);
    struct Sample {
      const char* role;
      const char* state;
      bool enabled;
      QString expected;
    };
    // A pending button is disabled but keeps its role's colour, whereas a disabled one without
    // that state falls back to the surface colour. The last two rows differ in nothing but the
    // state.
    const Sample samples[] = {
        {"connect", "", true, p.accentStrong},         {"disconnect", "", true, p.danger},
        {"connect", "pending", false, p.accentStrong}, {"disconnect", "pending", false, p.danger},
        {"disconnect", "", false, p.surface},
    };
    for (const Sample& s : samples) {
      QPushButton button(QStringLiteral("Go"));
      // The name and the properties are set before fillOf applies the sheet, because Qt does not
      // re-evaluate property selectors when a property changes later.
      button.setObjectName(QStringLiteral("VeltoVPNPrimaryAction"));
      button.setProperty("veltoPrimaryRole", s.role);
      // An empty state leaves the property unset instead of setting it to an empty string.
      if (*s.state) button.setProperty("veltoPrimaryState", s.state);
      button.setEnabled(s.enabled);
      // Both sides pass through QColor::name, which evens out the case of the digits: "#037A4B"
      // and "#037a4b" compare equal.
      EXPECT_EQ(fillOf(button, p).name(), QColor(s.expected).name())
          << s.role << " " << s.state << " enabled " << s.enabled << " scheme " << int(scheme);
    }
  }
}

}  // namespace
}  // namespace velto::gui
