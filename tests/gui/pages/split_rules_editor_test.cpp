// The split-rules editor as the mode page opens it: what Apply sends, the dirty state and its
// prompt, the saving state, the import outcome, and the page's one editor.
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "support/gui/page_fixtures.h"
#include "support/gui/qstring_printer.h"

#include "gui/pages/mode_page.h"
#include "gui/pages/split_rules_editor.h"

namespace velto::gui {
namespace {

using namespace fixtures;

// A mode page with a scripted confirmation prompt. Tests change mode, rules or modeBusy and then
// call push() to deliver them. The widget helpers look the editor up by object name on every call,
// so text(), button() and summary() may be used only while an editor exists.
struct EditorHost {
  EditorHost() {
    // Set before an editor can open, so that prompts are recorded in confirm.shown and answered
    // from confirm.answers, with nobody needed to click.
    page.setConfirmRunner(confirm.runner());
    rules = splitRules({"example.com", "keyword:video"}, {"lan.example"});
    push();
    page.show();
  }
  void push() {
    page.updateFromState(runtimeWith(mode), KillSwitchInfo{}, rules, modeBusy, false, false, false);
  }
  QDialog* open() {
    page.findChild<QPushButton*>("VeltoModeVeltoCustomRulesEdit")->click();
    return editor();
  }
  QDialog* editor() { return page.findChild<QDialog*>("VeltoSplitRulesEditorDialog"); }
  QPlainTextEdit* text() {
    return editor()->findChild<QPlainTextEdit*>("VeltoSplitRulesEditorText");
  }
  QPushButton* button(const char* name) { return editor()->findChild<QPushButton*>(name); }
  QLabel* summary() { return editor()->findChild<QLabel*>("VeltoSplitRulesEditorSummary"); }
  void type(const QString& s) { text()->setPlainText(s); }
  // Runs pending deleteLater() calls now. A closed editor stays a child of the page until then,
  // and editor() could still find it.
  void settle() { QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

  // Declared before page and therefore destroyed after it, because page is given a runner that
  // comes from this object.
  RecordingRunner confirm;
  ModePage page;
  // The edit button opens the editor only in a mode like this one; PreconditionsOnlyRerender
  // switches to others.
  ModeInfo mode = veltoVPNSplit(splitProfile("proxy", {}, false, true));
  SplitRulesInfo rules;
  bool modeBusy = false;
};

TEST(SplitRulesEditor, ApplySendsTheShownKind) {
  EditorHost h;
  // The spies must exist before open(), since opening already emits a request for the rules.
  QSignalSpy requested(&h.page, &ModePage::splitRulesRequested);
  QSignalSpy imported(&h.page, &ModePage::importSplitRulesRequested);
  QDialog* editor = h.open();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(requested.size(), 1);
  EXPECT_EQ(currentSplitRuleKind(editor), "tunnel");
  EXPECT_EQ(h.text()->toPlainText(), "example.com\nkeyword:video");
  EXPECT_EQ(h.summary()->text(), "Tunnel 2 \u00b7 Direct 1 \u00b7 Block 0");
  // Opening again raises the same editor.
  h.page.findChild<QPushButton*>("VeltoModeVeltoCustomRulesEdit")->click();
  EXPECT_EQ(requested.size(), 2);
  EXPECT_EQ(h.page.findChildren<QDialog*>("VeltoSplitRulesEditorDialog").size(), 1);

  // Apply sends the text even when nothing was edited. The signal carries the kind first, then the
  // text.
  h.button("VeltoSplitRulesApply")->click();
  ASSERT_EQ(imported.size(), 1);
  EXPECT_EQ(imported[0][0].toString(), "tunnel");
  EXPECT_EQ(imported[0][1].toString(), "example.com\nkeyword:video");

  h.button("VeltoSplitRulesKindDirect")->click();
  EXPECT_TRUE(h.confirm.shown.isEmpty());  // nothing edited
  h.button("VeltoSplitRulesClear")->click();
  h.button("VeltoSplitRulesApply")->click();
  ASSERT_EQ(imported.size(), 2);
  EXPECT_EQ(imported[1][0].toString(), "direct");
  EXPECT_EQ(imported[1][1].toString(), "");
  // Sending is not saving: the cleared text still differs from the stored "lan.example", so the
  // editor stays dirty after Apply.
  EXPECT_TRUE(editor->property("veltoRulesDirty").toBool());
}

TEST(SplitRulesEditor, DirtyKindsAskBeforeLeaving) {
  EditorHost h;
  QDialog* editor = h.open();
  h.type("example.com\nkeyword:video\n");  // a trailing line feed is a change
  EXPECT_TRUE(editor->property("veltoRulesDirty").toBool());
  h.confirm.answers = {0};  // Keep Editing
  h.button("VeltoSplitRulesKindBlock")->click();
  ASSERT_EQ(h.confirm.shown.size(), 1);
  EXPECT_EQ(h.confirm.shown[0].title, "Discard changes?");
  EXPECT_EQ(h.confirm.shown[0].acceptText, "Discard Changes");
  EXPECT_EQ(h.confirm.shown[0].rejectText, "Keep Editing");
  EXPECT_EQ(currentSplitRuleKind(editor), "tunnel");
  // A click checks a checkable button by itself, so refusing the switch also has to move the check
  // mark back to the kind still shown.
  EXPECT_TRUE(h.button("VeltoSplitRulesKindTunnel")->isChecked());
  EXPECT_FALSE(h.button("VeltoSplitRulesKindBlock")->isChecked());
  EXPECT_EQ(h.text()->toPlainText(), "example.com\nkeyword:video\n");

  // New lists while dirty change neither the texts nor the summary.
  h.summary()->setText("marker");
  h.rules = splitRules({"other.example"});
  h.push();
  EXPECT_EQ(h.text()->toPlainText(), "example.com\nkeyword:video\n");
  EXPECT_EQ(h.summary()->text(), "marker");

  // Restores the original lists, so the discard below has known texts to return to.
  h.rules = splitRules({"example.com", "keyword:video"}, {"lan.example"});
  h.push();
  h.confirm.answers = {1};  // Discard Changes
  h.button("VeltoSplitRulesKindDirect")->click();
  EXPECT_EQ(currentSplitRuleKind(editor), "direct");
  EXPECT_EQ(h.text()->toPlainText(), "lan.example");
  // Discarding resets the kind being left as well: its stored text is the pushed list again,
  // without the trailing line feed. The summary is redrawn too, which replaces the marker.
  EXPECT_EQ(editor->property("veltoRulesText_tunnel").toString(), "example.com\nkeyword:video");
  EXPECT_FALSE(editor->property("veltoRulesDirty").toBool());
  EXPECT_EQ(h.summary()->text(), "Tunnel 2 \u00b7 Direct 1 \u00b7 Block 0");
}

TEST(SplitRulesEditor, SavingImportAndClose) {
  EditorHost h;
  QDialog* editor = h.open();
  h.type("changed");
  h.page.setSplitRulesSaving(true);
  EXPECT_EQ(h.summary()->text(), "Saving rules...");
  // The summary stays enabled while the other controls are locked, as it carries the progress
  // message.
  EXPECT_TRUE(h.summary()->isEnabled());
  EXPECT_FALSE(h.text()->isEnabled());
  for (const char* name :
       {"VeltoSplitRulesClear", "VeltoSplitRulesApply", "VeltoSplitRulesCancel",
        "VeltoSplitRulesKindTunnel", "VeltoSplitRulesKindDirect", "VeltoSplitRulesKindBlock"}) {
    EXPECT_FALSE(h.button(name)->isEnabled()) << name;
  }
  // None of the three ways out may close the editor during a save, and none may ask, although the
  // text is dirty.
  QTest::keyClick(h.text(), Qt::Key_Escape);
  editor->reject();
  editor->close();
  EXPECT_TRUE(editor->isVisible());
  EXPECT_TRUE(h.confirm.shown.isEmpty());

  // The import failed: the shell ends the saving state, then shows the error.
  h.page.setSplitRulesSaving(false);
  EXPECT_TRUE(h.button("VeltoSplitRulesApply")->isEnabled());
  // Ending the saving state redraws the counts, so it has to come before the error; in the
  // opposite order the counts would replace the message.
  EXPECT_EQ(h.summary()->text(), "Tunnel 2 \u00b7 Direct 1 \u00b7 Block 0");
  // The result tells whether an editor was there to show the message, which is trimmed first.
  EXPECT_TRUE(h.page.showSplitRulesImportError("  line 1: bad pattern \n"));
  EXPECT_EQ(h.summary()->text(), "line 1: bad pattern");
  EXPECT_EQ(h.summary()->property("veltoRole").toString(), "error");
  // A blank message still counts as a failure and gets a general text.
  EXPECT_TRUE(h.page.showSplitRulesImportError(" "));
  EXPECT_EQ(h.summary()->text(), "Could not import split rules");
  // A failed import must not cost the user the typed rules.
  EXPECT_EQ(h.text()->toPlainText(), "changed");

  // The window's close button asks once, and "Keep Editing" keeps the editor.
  h.confirm.answers = {0};
  editor->close();
  EXPECT_EQ(h.confirm.shown.size(), 1);
  EXPECT_TRUE(editor->isVisible());
  h.confirm.answers = {1};
  editor->close();
  EXPECT_EQ(h.confirm.shown.size(), 2);
  EXPECT_FALSE(editor->isVisible());
  // Closing only hides the dialog at first; the lookup below finds nothing once the deferred
  // deletion has run.
  h.settle();
  EXPECT_EQ(h.editor(), nullptr);
  EXPECT_FALSE(h.page.showSplitRulesImportError("x"));

  // The next editor is a fresh one on "tunnel"; a successful import closes it without a prompt.
  editor = h.open();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(currentSplitRuleKind(editor), "tunnel");
  h.button("VeltoSplitRulesKindBlock")->click();
  h.type("ads.example");
  h.page.setSplitRulesSaving(true);
  h.page.setSplitRulesSaving(false);
  // The text is still dirty here, but the rules have been accepted, so closing must not ask; the
  // prompt count stays at 2.
  h.page.acceptSplitRulesEditor();
  EXPECT_FALSE(editor->isVisible());
  EXPECT_EQ(h.confirm.shown.size(), 2);
  h.settle();
  EXPECT_EQ(h.editor(), nullptr);

  // Escape and Cancel ask once each.
  editor = h.open();
  h.type("x");
  h.confirm.answers = {0, 0};
  QTest::keyClick(h.text(), Qt::Key_Escape);
  h.button("VeltoSplitRulesCancel")->click();
  // Two prompts from the closes above plus one each for Escape and Cancel. Both new ones are
  // answered with 0, so the editor stays open.
  EXPECT_EQ(h.confirm.shown.size(), 4);
  EXPECT_TRUE(editor->isVisible());
}

TEST(SplitRulesEditor, PreconditionsOnlyRerender) {
  EditorHost h;
  h.mode = modeOf("veltovpn", "global");
  h.push();
  auto* edit = h.page.findChild<QPushButton*>("VeltoModeVeltoCustomRulesEdit");
  // click() does nothing on a disabled button. Enabling it by force makes the click reach the
  // page's handler, which has to check the mode itself.
  edit->setEnabled(true);
  QSignalSpy requested(&h.page, &ModePage::splitRulesRequested);
  edit->click();
  EXPECT_EQ(h.editor(), nullptr);
  EXPECT_FALSE(edit->isEnabled());  // re-rendered
  h.mode = veltoVPNSplit(splitProfile("proxy"));
  // The mode would now allow editing, so the busy flag alone must be what refuses the click.
  h.modeBusy = true;
  h.push();
  edit->setEnabled(true);
  edit->click();
  EXPECT_EQ(h.editor(), nullptr);
  // Covers both clicks: a refused one does not even ask for the rules.
  EXPECT_EQ(requested.size(), 0);
  EXPECT_FALSE(h.page.showSplitRulesImportError("x"));
}

}  // namespace
}  // namespace velto::gui
