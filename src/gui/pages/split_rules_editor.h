// The custom split-rules editor of the mode page: a modal dialog in which the three rule lists of
// the VeltoVPN split mode (tunnel, direct, block) are edited as plain text, one list applied at a
// time. The working state lives in dynamic properties on the dialog (veltoCurrentRuleKind,
// veltoRulesText_<kind>, veltoRulesDirty), so every function here takes the dialog and does
// nothing without one. The editor parses nothing: the daemon does. GUI thread only.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

#include <functional>

#include "gui/control/split_requests.h"
#include "gui/modes/kill_switch_confirm.h"

class QPlainTextEdit;
class QPushButton;

namespace velto::gui {

struct ThemePalette;

class SplitRulesEditorDialog : public QDialog {
 public:
  explicit SplitRulesEditorDialog(QWidget* parent = nullptr);
  ~SplitRulesEditorDialog() override;

  // Asked before a close or reject; none allows every close.
  void setCloseGuard(std::function<bool()> guard) { closeGuard_ = std::move(guard); }
  void setSaving(bool saving) { saving_ = saving; }
  bool saving() const { return saving_; }

  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  bool guardAllows() const { return !closeGuard_ || closeGuard_(); }

  std::function<bool()> closeGuard_;
  bool saving_ = false;
  // The close the guard has just allowed, so that the reject Qt's close handling makes next
  // does not ask a second time.
  bool closeAllowed_ = false;
};

// "tunnel", "direct", "block".
const QStringList& splitRuleKinds();
QString splitRuleKindLabel(const QString& kind);
QString splitRuleKindObjectSuffix(const QString& kind);
// The kind's list joined with line feeds, no trailing one; empty without an entry.
QString loadedSplitRulesText(const SplitRulesInfo& rules, const QString& kind);
bool splitRuleKindDirty(QObject* dialog, const SplitRulesInfo& rules, const QString& kind);
bool splitRulesEditorDirty(QObject* dialog, const SplitRulesInfo& rules);
void updateSplitRulesDirtyFlag(QObject* dialog, const SplitRulesInfo& rules);

QPlainTextEdit* splitRulesEditorTextEdit(QObject* dialog);
QString currentSplitRuleKind(QObject* dialog);
QString splitRulesTextProperty(const QString& kind);
void storeSplitRuleEditorText(QObject* dialog);
void selectSplitRuleKind(QObject* dialog, const QString& kind);
// New lists never overwrite unsaved edits.
void loadSplitRulesIntoEditor(QObject* dialog, const SplitRulesInfo& rules);
void setSplitRulesEditorSaving(QObject* dialog, bool saving, const SplitRulesInfo& rules);
void setSplitRulesEditorSummary(QObject* dialog, const QString& text, const QString& role);
// True when there is nothing to lose or the user chose "Discard Changes".
bool confirmDiscardSplitRuleEdits(QWidget* dialog, const SplitRulesInfo& rules,
                                  const ThemePalette& palette,
                                  const ConfirmRunner& run = runConfirmDialog);
QPushButton* createSplitRuleKindButton(const QString& kind, const QString& text);

}  // namespace velto::gui
