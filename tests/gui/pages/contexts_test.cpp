// Each page text is looked up in its own translation context.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include "support/gui/page_fixtures.h"
#include "support/gui/qstring_printer.h"
#include "support/gui/recording_translator.h"

#include "gui/catalog/countries.h"
#include "gui/pages/language_selection.h"
#include "gui/pages/mode_page.h"
#include "gui/pages/region_picker_dialog.h"
#include "gui/pages/settings_page.h"
#include "gui/pages/settings_proxy_dns.h"
#include "gui/widgets/theme_palette.h"

namespace velto::gui {
namespace {

QString in(const char* context, const char* text) {
  return QStringLiteral("\u00ab%1\u00bb%2")
      .arg(QString::fromLatin1(context), QString::fromUtf8(text));
}

TEST(PageContexts, TextsComeBackInTheirContexts) {
  // The country table keeps the names of its first build; build it before the recording starts,
  // so that the other tests of this program see plain names.
  ASSERT_FALSE(countryList().isEmpty());
  fixtures::ScopedRecordingTranslator recording;
  EXPECT_EQ(regionSelectionSummaryText(0), in("ModePage", "No regions selected"));
  RegionPickerDialog picker("t", "s", {}, true, themePalette(ColorScheme::Light));
  EXPECT_EQ(picker.findChild<QLineEdit*>("VeltoRegionPickerSearch")->placeholderText(),
            in("RegionPickerDialog", "Search regions"));
  ModePage mode;
  EXPECT_EQ(mode.findChild<QPushButton*>("VeltoModeAuto")->text(), in("ModePage", "Automatic"));
  SettingsPage settings;
  EXPECT_EQ(settings.findChild<QLabel*>("VeltoSettingsLogPath")->text(),
            in("SettingsPage", "Log directory unavailable"));
  EXPECT_EQ(configuredPolicyText(SplitDNSInfo{}),
            in("SettingsPage", "Configured policy: unavailable"));
  EXPECT_EQ(languageChoices(LanguageConfigInfo{})[0].label, in("SettingsPage", "System"));
  LanguagePickerDialog dialog("system", {}, themePalette(ColorScheme::Light));
  EXPECT_EQ(dialog.windowTitle(), in("LanguagePickerDialog", "Language"));
}

}  // namespace
}  // namespace velto::gui
