// Each text of the mode logic is looked up in its own translation context.
#include <gtest/gtest.h>

#include "support/gui/catalog_fixtures.h"
#include "support/gui/qstring_printer.h"
#include "support/gui/recording_translator.h"

#include "gui/modes/kill_switch_confirm.h"
#include "gui/modes/mode_helpers.h"
#include "gui/modes/mode_texts.h"

namespace velto::gui {
namespace {

// Runs mode and kill-switch text helpers under a recording translator; going by the expected
// strings, it puts the context name in guillemets before the source text, so a text looked up in
// the wrong context fails even when its words are right.
TEST(ModeContexts, TextsComeBackInTheirContexts) {
  fixtures::ScopedRecordingTranslator recording;
  EXPECT_EQ(modeDisplayName(fixtures::mode("auto")), "\u00abModePage\u00bbAutomatic");
  EXPECT_EQ(regionListSummary({}), "\u00abTrayMenuText\u00bbNone");
  EXPECT_EQ(systemProxyPreferenceText("lock"), "\u00abSettingsPage\u00bbLock");
  // Here the caller passes the context, and the result must carry that same name; the other calls
  // take none from the caller.
  EXPECT_EQ(killSwitchStatusText(fixtures::killSwitch(true), "VpnPage"), "\u00abVpnPage\u00bbOn");
  EXPECT_EQ(splitRulesCountsText(SplitRulesInfo{}), "\u00abModePage\u00bbRules unavailable");
  EXPECT_EQ(killSwitchNeedsVpnModeOptions().title,
            "\u00abKillSwitchConfirm\u00bbKill Switch needs a VPN mode");
  EXPECT_EQ(turnOffKillSwitchOptions().title, "\u00abSettingsPage\u00bbTurn Off Kill Switch?");
  EXPECT_EQ(enableLockdownOptions(RuntimeInfo{}).acceptText,
            "\u00abSettingsPage\u00bbEnable Lockdown");
}

}  // namespace
}  // namespace velto::gui
