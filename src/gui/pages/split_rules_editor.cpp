/*
 * Runs the dialog in which the user edits the custom split rules, one text for each rule kind. A
 * single text edit shows the current kind; the texts of all kinds, the current kind and the dirty
 * flag are dynamic properties of the dialog, which the free functions read and write. The edit's
 * text therefore has to be stored before a property is compared, sent or switched. ModePage opens
 * the dialog, loads the rules, asks before edits are lost and emits the chosen kind's text on
 * Apply. The dialog class itself only decides whether it may close.
 */
#include "gui/pages/split_rules_editor.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "gui/modes/mode_helpers.h"
#include "gui/modes/mode_texts.h"
#include "gui/pages/mode_page.h"
#include "gui/pages/page_widgets.h"
#include "gui/widgets/theme_palette.h"
#include "gui/widgets/title_bar.h"
#include "gui/widgets/widget_helpers.h"

namespace velto::gui {
namespace {

// The context is ModePage for the free functions too, so all texts of the editor are translated in
// one place.
QString editorTr(const char* text) { return QCoreApplication::translate("ModePage", text); }

// The first two sit on the dialog, the third on each kind button. Reading an unset dynamic
// property gives an invalid value and no error, so writer and reader have to share these names.
const char* const kCurrentKind = "veltoCurrentRuleKind";
const char* const kDirty = "veltoRulesDirty";
const char* const kRuleKind = "veltoRuleKind";

QString kindText(QObject* dialog, const QString& kind) {
  // The temporary byte array lives until the end of the full expression, so the pointer stays good
  // during the call. A kind that was never stored gives an empty text.
  return dialog->property(splitRulesTextProperty(kind).toUtf8().constData()).toString();
}

void setKindText(QObject* dialog, const QString& kind, const QString& text) {
  dialog->setProperty(splitRulesTextProperty(kind).toUtf8().constData(), text);
}

QList<QPushButton*> kindButtons(QObject* dialog) {
  QList<QPushButton*> out;
  for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
    // Only the kind buttons carry this property, which keeps Clear, Cancel and Apply out of the
    // list.
    if (b->property(kRuleKind).isValid()) out.append(b);
  }
  return out;
}

template <typename T>
T* namedChild(QObject* dialog, const char* name) {
  return dialog->findChild<T*>(QString::fromLatin1(name));
}

}  // namespace

SplitRulesEditorDialog::SplitRulesEditorDialog(QWidget* parent) : QDialog(parent) {}
SplitRulesEditorDialog::~SplitRulesEditorDialog() = default;

// Escape and the Cancel button both end up here. A running save blocks closing without a question;
// otherwise the guard decides, unless closeEvent() has already asked it.
void SplitRulesEditorDialog::reject() {
  if (saving_) return;
  if (closeAllowed_ || guardAllows()) QDialog::reject();
}

void SplitRulesEditorDialog::closeEvent(QCloseEvent* event) {
  if (saving_ || !guardAllows()) {
    event->ignore();
    return;
  }
  // QDialog::closeEvent() calls reject() on a visible dialog. Without this flag the guard would
  // run a second time, and the user would get the same question twice.
  closeAllowed_ = true;
  QDialog::closeEvent(event);
  // The object still exists here, because finished is connected to deleteLater(), which waits for
  // the event loop.
  closeAllowed_ = false;
}

// The order is that of the buttons in the row. The strings are also the keys of the loaded rules
// and part of the property names, so they must not be translated.
const QStringList& splitRuleKinds() {
  static const QStringList kinds{QStringLiteral("tunnel"), QStringLiteral("direct"),
                                 QStringLiteral("block")};
  return kinds;
}

QString splitRuleKindLabel(const QString& kind) {
  if (kind == QLatin1String("direct")) return editorTr("Direct");
  if (kind == QLatin1String("block")) return editorTr("Block");
  // Any kind other than "direct" and "block" falls to Tunnel, here and in
  // splitRuleKindObjectSuffix().
  return editorTr("Tunnel");
}

// Object names stay the same in every language, so this is kept apart from the translated label.
QString splitRuleKindObjectSuffix(const QString& kind) {
  if (kind == QLatin1String("direct")) return QStringLiteral("Direct");
  if (kind == QLatin1String("block")) return QStringLiteral("Block");
  return QStringLiteral("Tunnel");
}

QString loadedSplitRulesText(const SplitRulesInfo& rules, const QString& kind) {
  // One rule per line with no line break at the end; a kind without rules gives an empty text.
  return rules.rules.value(kind).join(QLatin1Char('\n'));
}

bool splitRuleKindDirty(QObject* dialog, const SplitRulesInfo& rules, const QString& kind) {
  if (dialog == nullptr || kind.isEmpty()) return false;
  // Compares exact text, not meaning: if "a" and "b" were loaded, "a\nb\n" counts as changed
  // because of the last line break. It reads the stored property, so call
  // storeSplitRuleEditorText() first.
  return kindText(dialog, kind) != loadedSplitRulesText(rules, kind);
}

bool splitRulesEditorDirty(QObject* dialog, const SplitRulesInfo& rules) {
  for (const QString& kind : splitRuleKinds()) {
    if (splitRuleKindDirty(dialog, rules, kind)) return true;
  }
  return false;
}

// The flag is a snapshot and has to be renewed after each change to the stored texts or the loaded
// rules.
void updateSplitRulesDirtyFlag(QObject* dialog, const SplitRulesInfo& rules) {
  if (dialog == nullptr) return;
  dialog->setProperty(kDirty, splitRulesEditorDirty(dialog, rules));
}

QPlainTextEdit* splitRulesEditorTextEdit(QObject* dialog) {
  if (dialog == nullptr) return nullptr;
  return namedChild<QPlainTextEdit>(dialog, "VeltoSplitRulesEditorText");
}

QString currentSplitRuleKind(QObject* dialog) {
  if (dialog == nullptr) return {};
  return dialog->property(kCurrentKind).toString().trimmed();
}

QString splitRulesTextProperty(const QString& kind) {
  // "tunnel" gives "veltoRulesText_tunnel".
  return QStringLiteral("veltoRulesText_%1").arg(kind);
}

// Saves the visible text under the current kind. It has to run before kCurrentKind changes, or one
// kind's text would be stored as another's.
void storeSplitRuleEditorText(QObject* dialog) {
  QPlainTextEdit* edit = splitRulesEditorTextEdit(dialog);
  const QString kind = dialog == nullptr ? QString() : dialog->property(kCurrentKind).toString();
  if (edit == nullptr || kind.isEmpty()) return;
  setKindText(dialog, kind, edit->toPlainText());
}

void selectSplitRuleKind(QObject* dialog, const QString& kind) {
  QPlainTextEdit* edit = splitRulesEditorTextEdit(dialog);
  if (edit == nullptr) return;
  dialog->setProperty(kCurrentKind, kind);
  // setPlainText() would emit textChanged, and the page would treat the switch as an edit. The
  // former blocking state is put back at the end, so a caller that had blocked signals itself
  // keeps them blocked.
  const bool wasBlocked = edit->blockSignals(true);
  edit->setPlainText(kindText(dialog, kind));
  for (QPushButton* b : kindButtons(dialog)) {
    setButtonChecked(b, b->property(kRuleKind).toString() == kind);
  }
  edit->blockSignals(wasBlocked);
}

void loadSplitRulesIntoEditor(QObject* dialog, const SplitRulesInfo& rules) {
  // Unsaved edits win: while the flag is set, arriving rules leave the texts, the summary and the
  // selection alone.
  if (dialog == nullptr || dialog->property(kDirty).toBool()) return;
  for (const QString& kind : splitRuleKinds()) {
    setKindText(dialog, kind, loadedSplitRulesText(rules, kind));
  }
  dialog->setProperty(kDirty, splitRulesEditorDirty(dialog, rules));
  setSplitRulesEditorSummary(dialog, splitRulesCountsText(rules), QStringLiteral("muted"));
  QString kind = dialog->property(kCurrentKind).toString();
  // The first load has no current kind yet and starts with Tunnel; later loads keep the user's
  // choice.
  if (kind.isEmpty()) kind = QStringLiteral("tunnel");
  selectSplitRuleKind(dialog, kind);
}

void setSplitRulesEditorSaving(QObject* dialog, bool saving, const SplitRulesInfo& rules) {
  if (dialog == nullptr) return;
  // setSaving() concerns closing: reject() and closeEvent() refuse while it is on. The cast lets
  // the function accept any QObject as the dialog.
  if (auto* editor = dynamic_cast<SplitRulesEditorDialog*>(dialog)) editor->setSaving(saving);
  if (QPlainTextEdit* edit = splitRulesEditorTextEdit(dialog)) edit->setEnabled(!saving);
  for (const char* name :
       {"VeltoSplitRulesClear", "VeltoSplitRulesApply", "VeltoSplitRulesCancel"}) {
    if (auto* b = namedChild<QPushButton>(dialog, name)) b->setEnabled(!saving);
  }
  for (QPushButton* b : kindButtons(dialog)) b->setEnabled(!saving);
  // When saving ends, the summary goes back to the counts of the rules passed in.
  setSplitRulesEditorSummary(dialog,
                             saving ? editorTr("Saving rules...") : splitRulesCountsText(rules),
                             QStringLiteral("muted"));
}

void setSplitRulesEditorSummary(QObject* dialog, const QString& text, const QString& role) {
  if (dialog == nullptr) return;
  auto* label = namedChild<QLabel>(dialog, "VeltoSplitRulesEditorSummary");
  if (label == nullptr) return;
  label->setProperty("veltoRole", role);
  label->setText(text);
  // A style sheet rule that depends on a property isn't evaluated again when the property changes;
  // unpolish and polish make the new role show.
  label->style()->unpolish(label);
  label->style()->polish(label);
  label->update();
}

// True means that the caller may go on: there is no dialog, nothing has changed, or the user
// agreed. It looks at all kinds, not just the visible one, and leaves the edited texts as they
// are, so a caller that stays open has to put back the loaded text itself.
bool confirmDiscardSplitRuleEdits(QWidget* dialog, const SplitRulesInfo& rules,
                                  const ThemePalette& palette, const ConfirmRunner& run) {
  if (dialog == nullptr) return true;
  // Store, then flag, then test: in another order the test would miss what was last typed.
  storeSplitRuleEditorText(dialog);
  updateSplitRulesDirtyFlag(dialog, rules);
  if (!dialog->property(kDirty).toBool()) return true;
  ConfirmDialogOptions o;
  o.windowTitle = editorTr("Discard changes?");
  o.title = o.windowTitle;
  o.message = editorTr("The current custom split rules have unsaved changes.");
  o.detail = editorTr("Discard your edits or keep editing?");
  o.acceptText = editorTr("Discard Changes");
  o.rejectText = editorTr("Keep Editing");
  o.acceptAccessibleName = o.acceptText;
  o.rejectAccessibleName = o.rejectText;
  o.destructive = true;
  // Any result other than acceptance, such as closing the question, keeps the edits.
  return run(dialog, palette, o) == kConfirmAccepted;
}

QPushButton* createSplitRuleKindButton(const QString& kind, const QString& text) {
  QPushButton* b = createSegmentButton(
      QStringLiteral("VeltoSplitRulesKind%1").arg(splitRuleKindObjectSuffix(kind)), text);
  // This property makes the button one that kindButtons() finds, and openSplitRulesEditor() reads
  // its kind from it.
  b->setProperty(kRuleKind, kind);
  return b;
}

namespace {

// The editor's title and the scope of its rules.
void addSplitRulesEditorHeading(QVBoxLayout* layout) {
  auto* title = new QLabel(editorTr("Custom Split Rules"));
  title->setObjectName(QStringLiteral("VeltoSplitRulesEditorTitle"));
  layout->addWidget(title);
  QLabel* scope = createMutedWrappedLabel(
      editorTr("Custom rules apply only to VeltoVPN split mode. Tunnel rules route matches through "
               "the VeltoVPN tunnel. Apply replaces the selected list."));
  scope->setObjectName(QStringLiteral("VeltoSplitRulesEditorScope"));
  layout->addWidget(scope);
}

// The rule kinds as one exclusive row above the rules' text, attached to it; the kinds' buttons,
// and the text edit in *text.
QList<QPushButton*> addSplitRuleKindsAndText(QDialog* dialog, QVBoxLayout* layout,
                                             QPlainTextEdit** text) {
  auto* group = new QWidget;
  group->setObjectName(QStringLiteral("VeltoSplitRulesEditorGroup"));
  auto* groupLayout = new QVBoxLayout(group);
  groupLayout->setContentsMargins(0, 0, 0, 0);
  groupLayout->setSpacing(0);
  QList<QPushButton*> kinds;
  for (const QString& kind : splitRuleKinds()) {
    kinds.append(createSplitRuleKindButton(kind, splitRuleKindLabel(kind)));
  }
  // A button group is neither a widget nor part of a layout, so it needs the dialog as parent to
  // be deleted with it.
  auto* kindGroup = new QButtonGroup(dialog);
  kindGroup->setExclusive(true);
  for (QPushButton* b : kinds) kindGroup->addButton(b);
  QWidget* kindRow = createSegmentedControl({}, kinds, 128);
  kindRow->setObjectName(QStringLiteral("VeltoSplitRulesKindRow"));
  if (auto* segmented = kindRow->findChild<QFrame*>(QStringLiteral("VeltoSegmented"))) {
    // A marker on the frame that a style sheet can select, to draw the row as joined to the text
    // below it.
    segmented->setProperty("veltoAttachedEditor", true);
  }
  groupLayout->addWidget(kindRow);
  auto* edit = new QPlainTextEdit;
  *text = edit;
  edit->setObjectName(QStringLiteral("VeltoSplitRulesEditorText"));
  installThemedScrollBars(edit);
  edit->setPlaceholderText(
      QStringLiteral("suffix:example.com\nkeyword:video\nip-cidr:192.0.2.0/24"));
  // With stretch 1 here and for the group, the text takes the extra height when the dialog grows.
  groupLayout->addWidget(edit, 1);
  layout->addWidget(group, 1);
  return kinds;
}

// The counts of the rules (the summary) and how a pattern is written.
void addSplitRulesEditorHelp(QVBoxLayout* layout, const QString& counts) {
  QLabel* summary = createMutedWrappedLabel(counts);
  // setSplitRulesEditorSummary() finds the label by this name and does nothing if it is missing.
  summary->setObjectName(QStringLiteral("VeltoSplitRulesEditorSummary"));
  layout->addWidget(summary);
  QLabel* help = createMutedWrappedLabel(
      editorTr("Enter one pattern per line. Blank lines and comments are ignored.") +
      QLatin1Char('\n') +
      editorTr("example.com matches the domain and its subdomains; domain:<host> one exact host; "
               "suffix:<domain> a domain suffix; keyword:<text> any host containing the text.") +
      QLatin1Char('\n') +
      editorTr("regexp:<expr> a regular expression; ip-cidr:<cidr>, a bare IP address or a CIDR: "
               "an IP rule."));
  help->setObjectName(QStringLiteral("VeltoSplitRulesEditorHelp"));
  help->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(help);
}

// Plain pointers without ownership. openSplitRulesEditor() unpacks them by position, so the order
// of the members matters: swapping two would connect the wrong actions.
struct splitRulesEditorButtons {
  QPushButton* clear;
  QPushButton* cancel;
  QPushButton* apply;
};

// Clear at the leading edge, Cancel and Apply (the default, off while a save runs) at the other.
splitRulesEditorButtons addSplitRulesEditorButtons(QVBoxLayout* layout, bool saving) {
  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->setSpacing(8);
  auto* clear = new QPushButton(editorTr("Clear"));
  clear->setObjectName(QStringLiteral("VeltoSplitRulesClear"));
  // Buttons in a QDialog are auto-default unless told otherwise, and Enter could then press Clear
  // or Cancel instead of Apply.
  clear->setAutoDefault(false);
  auto* cancel = new QPushButton(editorTr("Cancel"));
  cancel->setObjectName(QStringLiteral("VeltoSplitRulesCancel"));
  cancel->setAutoDefault(false);
  auto* apply = new QPushButton(editorTr("Apply"));
  apply->setObjectName(QStringLiteral("VeltoSplitRulesApply"));
  apply->setDefault(true);
  apply->setEnabled(!saving);
  buttons->addWidget(clear);
  buttons->addStretch(1);
  buttons->addWidget(cancel);
  buttons->addWidget(apply);
  layout->addLayout(buttons);
  return {clear, cancel, apply};
}

}  // namespace

void ModePage::openSplitRulesEditor() {
  // The rules belong to the split mode alone, so the editor opens only with valid data, in that
  // mode and with no mode change running. Otherwise the view is refreshed.
  if (!runtime_.valid || !runtime_.mode.valid || !isVeltoVPNSplit(runtime_.mode) || modeBusy_) {
    refreshView();
    return;
  }
  // There is one editor at a time; a second call brings the open one to the front and asks for the
  // rules again.
  if (!editor_.isNull()) {
    editor_->raise();
    editor_->activateWindow();
    emit splitRulesRequested();
    return;
  }
  auto* dialog = new SplitRulesEditorDialog(this);
  editor_ = dialog;
  editorIdentity_ = dialog;
  // The guard reads splitRules_ and palette_ through this when it is called, so it compares with
  // the rules known at closing time, not at opening.
  dialog->setCloseGuard([this, dialog] {
    return confirmDiscardSplitRuleEdits(dialog, splitRules_, palette_, confirm_);
  });

  dialog->setObjectName(QStringLiteral("VeltoSplitRulesEditorDialog"));
  dialog->setWindowTitle(editorTr("Custom Split Rules"));
  dialog->setModal(true);
  dialog->setMinimumSize(640, 560);
  installDialogTitleBarTheming(dialog);
  setPaletteRecursively(dialog, palette_.toQPalette());
  dialog->setStyleSheet(palette_.applicationStyleSheet());
  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(18, 18, 18, 16);
  layout->setSpacing(12);

  addSplitRulesEditorHeading(layout);
  QPlainTextEdit* edit = nullptr;
  const QList<QPushButton*> kinds = addSplitRuleKindsAndText(dialog, layout, &edit);
  addSplitRulesEditorHelp(layout, splitRulesCountsText(splitRules_));
  const auto [clear, cancel, apply] = addSplitRulesEditorButtons(layout, rulesSaving_);

  for (QPushButton* b : kinds) {
    const QString kind = b->property(kRuleKind).toString();
    connect(b, &QPushButton::clicked, this, [this, kind] { switchSplitRuleKind(kind); });
  }
  // Keeps the stored text and the flag in step with each edit, so loadSplitRulesIntoEditor() knows
  // at any moment whether it may overwrite.
  connect(edit, &QPlainTextEdit::textChanged, this, [this, dialog] {
    storeSplitRuleEditorText(dialog);
    updateSplitRulesDirtyFlag(dialog, splitRules_);
  });
  // Clearing emits textChanged like typing does: it empties only the visible kind, marks it as
  // changed and sends nothing until Apply.
  connect(clear, &QPushButton::clicked, edit, &QPlainTextEdit::clear);
  // reject() is virtual, so this reaches the dialog's own version and its question about unsaved
  // edits.
  connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  connect(apply, &QPushButton::clicked, this, [this] { applySplitRulesEditor(); });
  connect(dialog, &QObject::destroyed, this, [this](QObject* gone) {
    // destroyed comes from the QObject destructor, when the dialog part is already gone, so gone
    // is only compared as an address and not used.
    if (gone != editorIdentity_) return;
    editor_.clear();
    editorIdentity_ = nullptr;
  });
  connect(dialog, &QDialog::finished, dialog, &QObject::deleteLater);

  // The rules known so far are shown at once; the request below asks for them anew.
  loadSplitRulesIntoEditor(dialog, splitRules_);
  // The first pass ran before the child widgets existed; this one reaches them too.
  setPaletteRecursively(dialog, palette_.toQPalette());
  dialog->setStyleSheet(palette_.applicationStyleSheet());
  applyScrollBarColors(dialog, palette_);
  emit splitRulesRequested();
  // open() returns at once, unlike exec(), and the page goes on handling signals while the dialog
  // is up.
  dialog->open();
}

void ModePage::switchSplitRuleKind(const QString& kind) {
  QDialog* dialog = editor_.data();
  if (dialog == nullptr) return;
  const QString current = currentSplitRuleKind(dialog);
  if (current == kind) return;
  storeSplitRuleEditorText(dialog);
  // Only the kind being left is tested here; storing the text just before makes the test see the
  // latest typing.
  if (splitRuleKindDirty(dialog, splitRules_, current)) {
    if (!confirmDiscardSplitRuleEdits(dialog, splitRules_, palette_, confirm_)) {
      // The click has already moved the check mark to the new kind; selecting the old one again
      // moves it back and shows the edited text.
      selectSplitRuleKind(dialog, current);
      return;
    }
    const QString loaded = loadedSplitRulesText(splitRules_, current);
    // Discarding means putting the loaded text back. Otherwise the kind would stay dirty, and the
    // flag would keep blocking later loads.
    setKindText(dialog, current, loaded);
    if (currentSplitRuleKind(dialog) == current) {
      if (QPlainTextEdit* edit = splitRulesEditorTextEdit(dialog)) {
        // Without the blocker this reset would run the textChanged handler as if the user had
        // typed.
        const QSignalBlocker blocker(edit);
        edit->setPlainText(loaded);
      }
    }
    updateSplitRulesDirtyFlag(dialog, splitRules_);
  }
  selectSplitRuleKind(dialog, kind);
  setSplitRulesEditorSummary(dialog, splitRulesCountsText(splitRules_), QStringLiteral("muted"));
}

void ModePage::applySplitRulesEditor() {
  QDialog* dialog = editor_.data();
  if (dialog == nullptr) return;
  storeSplitRuleEditorText(dialog);
  const QString kind = currentSplitRuleKind(dialog);
  if (kind.isEmpty()) return;
  // Sends the current kind only, as raw text with its blank lines and comments. Edited Tunnel text
  // isn't sent while Direct is selected. The dialog stays open, and the dirty flag isn't touched
  // here.
  emit importSplitRulesRequested(kind, kindText(dialog, kind));
}

}  // namespace velto::gui
