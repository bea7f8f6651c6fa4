/*
 * Builds the rows of the language picker from the daemon's configuration, runs the picker dialog
 * and turns its result into a request. openLanguagePicker works out the configuration, the current
 * key and the rows, then opens the dialog; on accept, applyLanguageChoice checks the state again
 * and emits setLanguageRequested. A row is identified by its key, which is "system" or a
 * normalised language tag. Inside the dialog chosenKey_ is the result, and chooseLanguageItem
 * moves it together with the current row and the check marks. The flags populating_ and
 * updatingChecks_ keep the dialog's own changes from being taken for the user's.
 */
#include "gui/pages/language_selection.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QSet>
#include <QVBoxLayout>

#include <algorithm>

#include "gui/pages/page_widgets.h"
#include "gui/pages/settings_page.h"
#include "gui/text/ui_language.h"
#include "gui/widgets/picker_delegates.h"
#include "gui/widgets/theme_palette.h"
#include "gui/widgets/title_bar.h"
#include "gui/widgets/widget_helpers.h"

namespace velto::gui {
namespace {

QString languageTr(const char* text) { return QCoreApplication::translate("SettingsPage", text); }
QString pickerText(const char* text) {
  return QCoreApplication::translate("LanguagePickerDialog", text);
}

// Serves both as the key of the system row and as the source value sent with a request.
const QString kSystem = QStringLiteral("system");

LanguageChoice systemChoice() {
  // The language field stays empty, because this row names no language of its own.
  return {kSystem, kSystem, {}, languageTr("System"), languageTr("Use system language")};
}

// The part in parentheses at the end of a name, and what stands before it.
bool splitParenthesised(const QString& name, QString* before, QString* inside) {
  // The last " (" counts, so an earlier pair of parentheses stays in the first part. For "Deutsch
  // (German)" i is 7 and the size 16: before is "Deutsch", inside is the 16 - 7 - 3 = 6 characters
  // from index 9, "German".
  const qsizetype i = name.lastIndexOf(QLatin1String(" ("));
  // A name with nothing before the parenthesis is refused too (i is 0), and both outputs are then
  // left untouched.
  if (i <= 0 || !name.endsWith(QLatin1Char(')'))) return false;
  *before = name.left(i).trimmed();
  *inside = name.mid(i + 2, name.size() - i - 3).trimmed();
  return true;
}

// Blank text stays empty instead of being normalised, so callers can tell "no language given" from
// a real tag.
QString normalizedOrEmpty(const QString& text) {
  const QString t = text.trimmed();
  return t.isEmpty() ? QString() : normalizedUILanguage(t);
}

}  // namespace

LanguageConfigInfo settingsLanguageConfig(const SettingsPageState& state) {
  // A valid stored configuration wins outright; its fields are not mixed with those of the
  // runtime.
  if (state.languageConfig.valid) return state.languageConfig;
  LanguageConfigInfo config;
  // With neither source valid the default-constructed value goes back, and callers test its valid
  // field before they use it.
  if (!state.runtime.valid) return config;
  config.valid = true;
  config.source = state.runtime.languageSource.trimmed();
  config.language = normalizedOrEmpty(state.runtime.language);
  config.effectiveLanguage = normalizedOrEmpty(state.runtime.effectiveLanguage);
  // A runtime that is valid but says nothing about language counts as following the system, shown
  // in English.
  if (config.source.isEmpty() && config.language.isEmpty() && config.effectiveLanguage.isEmpty()) {
    config.source = kSystem;
    config.effectiveLanguage = QStringLiteral("en-US");
  }
  return config;
}

// The configured language comes before the effective one, and "en-US" is the last resort. With
// source "explicit", a blank language and effectiveLanguage "en-US", the second candidate gives
// the key. The result is never empty as long as normalizedUILanguage returns a tag.
QString selectedLanguageKey(const LanguageConfigInfo& config) {
  if (!config.valid || config.source.trimmed().toLower() == kSystem) return kSystem;
  for (const QString& candidate : {config.language, config.effectiveLanguage}) {
    const QString key = normalizedOrEmpty(candidate);
    if (!key.isEmpty()) return key;
  }
  return QStringLiteral("en-US");
}

// Joins the parenthesised part of the name to the tag: "German" and the tag "de" give "German ·
// de". Without such a part the tag stands alone.
QString languageChoiceDetail(const LanguageOption& option) {
  const QString tag = normalizedOrEmpty(option.code);
  QString before, inside;
  if (splitParenthesised(option.name.trimmed(), &before, &inside) && !inside.isEmpty()) {
    return QStringLiteral("%1 \u00b7 %2").arg(inside, tag);
  }
  return tag;
}

LanguageChoice languageChoiceFromOption(const LanguageOption& option) {
  LanguageChoice choice;
  const QString code = option.code.trimmed();
  // A code the GUI has no tag for gets no row: normalising it would give "en-US" and put a
  // foreign name on the English row.
  if (code.isEmpty() || resolveSupportedUILanguage(code).isEmpty()) return choice;
  choice.key = normalizedUILanguage(code);
  choice.language = choice.key;
  choice.source = QStringLiteral("explicit");
  const QString name = option.name.trimmed();
  QString before, inside;
  // The label is the name without its parenthesised end, which goes to the detail line instead. A
  // missing name falls back to the code as the daemon wrote it.
  if (name.isEmpty()) {
    choice.label = code;
  } else if (splitParenthesised(name, &before, &inside) && !before.isEmpty()) {
    choice.label = before;
  } else {
    choice.label = name;
  }
  choice.detail = languageChoiceDetail(option);
  return choice;
}

// Makes a row from a bare tag when no option describes the language, so label and detail are both
// the tag. A blank key gives the label "Unavailable" and an empty key.
LanguageChoice explicitLanguageOption(const QString& key) {
  const QString tag = normalizedOrEmpty(key);
  return {tag, QStringLiteral("explicit"), tag, tag.isEmpty() ? languageTr("Unavailable") : tag,
          tag};
}

QList<LanguageChoice> languageChoices(const LanguageConfigInfo& config) {
  QList<LanguageChoice> choices{systemChoice()};
  // Seeded with the system key, so that no option can add a second system row.
  QSet<QString> taken{kSystem};
  for (const LanguageOption& option : config.supportedLanguages) {
    const LanguageChoice choice = languageChoiceFromOption(option);
    // Two codes that normalise to the same tag would give two rows with one key, and the dialog
    // finds rows by key; the first one wins.
    if (choice.key.isEmpty() || taken.contains(choice.key)) continue;
    choices.append(choice);
    taken.insert(choice.key);
  }
  const QString current = selectedLanguageKey(config);
  // The current language gets a row even when the daemon does not list it; otherwise the picker
  // would open with nothing checked.
  if (current != kSystem && !current.isEmpty() && !taken.contains(current)) {
    choices.append(explicitLanguageOption(current));
  }
  return choices;
}

LanguageChoice findLanguageChoice(const QList<LanguageChoice>& choices, const QString& key) {
  // "system" is not a language tag, so it is compared as it stands and not normalised.
  const QString normalized = key == kSystem ? key : normalizedUILanguage(key.trimmed());
  for (const LanguageChoice& choice : choices) {
    if (choice.key == normalized) return choice;
  }
  // No match still yields a usable choice, though it is not one of the rows in the list.
  return explicitLanguageOption(normalized);
}

LanguagePickerDialog::LanguagePickerDialog(const QString& currentKey,
                                           const QList<LanguageChoice>& choices,
                                           const ThemePalette& palette, QWidget* parent)
    : QDialog(parent), choices_(choices), chosenKey_(findLanguageChoice(choices, currentKey).key) {
  setObjectName(QStringLiteral("VeltoLanguagePickerDialog"));
  setWindowTitle(pickerText("Language"));
  setModal(true);
  setMinimumSize(460, 420);
  installDialogTitleBarTheming(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(18, 18, 18, 16);
  layout->setSpacing(12);
  auto* title = new QLabel(pickerText("Language"));
  title->setObjectName(QStringLiteral("VeltoLanguagePickerTitle"));
  layout->addWidget(title);
  QLabel* subtitle =
      createMutedWrappedLabel(pickerText("Choose the interface and server content language."));
  subtitle->setObjectName(QStringLiteral("VeltoLanguagePickerSubtitle"));
  layout->addWidget(subtitle);
  search_ = new QLineEdit;
  search_->setObjectName(QStringLiteral("VeltoLanguagePickerSearch"));
  search_->setPlaceholderText(pickerText("Search languages"));
  alignLineEditLeading(search_);
  layout->addWidget(search_);
  list_ = new QListWidget;
  list_->setObjectName(QStringLiteral("VeltoLanguagePickerList"));
  installThemedScrollBars(list_);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setUniformItemSizes(true);
  list_->setItemDelegate(new LanguagePickerItemDelegate(list_));
  layout->addWidget(list_, 1);
  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->setSpacing(8);
  buttons->addStretch(1);
  auto* cancel = new QPushButton(pickerText("Cancel"));
  cancel->setObjectName(QStringLiteral("VeltoLanguagePickerCancel"));
  cancel->setAutoDefault(false);
  apply_ = new QPushButton(pickerText("Apply"));
  apply_->setObjectName(QStringLiteral("VeltoLanguagePickerApply"));
  apply_->setDefault(true);
  buttons->addWidget(cancel);
  buttons->addWidget(apply_);
  layout->addLayout(buttons);

  // Every edit of the search text rebuilds the list; the chosen key survives because it is held
  // outside the items.
  connect(search_, &QLineEdit::textChanged, this, [this] { populateLanguageList(); });
  connect(list_, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
    chooseLanguageItem(item);
    accept();
  });
  // Reacts to a check box the user changed. Checking a row chooses it, while unchecking the chosen
  // row puts the mark back, since a choice can be replaced but not cleared.
  connect(list_, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
    if (updatingChecks_ || item == nullptr) return;
    const QString key = item->data(Qt::UserRole).toString();
    if (item->checkState() == Qt::Checked) {
      chooseLanguageItem(item);
    } else if (key == chosenKey_) {
      setLanguageItemChecked(key, true);
    } else if (item->checkState() == Qt::PartiallyChecked) {
      setLanguageItemChecked(key, false);
    }
  });
  connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    // Blocking the list's signals does not silence its selection model, a separate object, so
    // rebuilding needs this flag as well.
    if (populating_) return;
    const QModelIndexList selected = list_->selectionModel()->selectedIndexes();
    if (!selected.isEmpty()) chooseLanguageItem(list_->item(selected.first().row()));
  });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(apply_, &QPushButton::clicked, this, [this] {
    // After a search the current row may be one that was not chosen yet; Apply takes it. With an
    // empty list there is no current item and the earlier choice stands.
    if (QListWidgetItem* item = list_->currentItem()) chooseLanguageItem(item);
    accept();
  });

  // Needs search_, list_ and chosenKey_ in place. The palette and scroll bar colours follow, once
  // the child widgets exist.
  populateLanguageList();
  setPaletteRecursively(this, palette.toQPalette());
  setStyleSheet(palette.applicationStyleSheet());
  applyScrollBarColors(this, palette);
  // The viewport is watched besides the list because it is the widget that receives the mouse
  // events of the rows.
  for (QObject* watched : std::initializer_list<QObject*>{search_, list_, list_->viewport()}) {
    watched->installEventFilter(this);
  }
}

LanguagePickerDialog::~LanguagePickerDialog() = default;

void LanguagePickerDialog::populateLanguageList() {
  populating_ = true;
  const bool wasBlocked = list_->blockSignals(true);
  list_->clear();
  // The filter ignores case and matches any of the five fields, so a label, a native name or a tag
  // will do. An empty filter keeps every row.
  const QString filter = search_->text().trimmed().toLower();
  for (const LanguageChoice& c : std::as_const(choices_)) {
    const QString fields[] = {c.key, c.source, c.language, c.label, c.detail};
    const bool matches = filter.isEmpty() ||
                         std::any_of(std::begin(fields), std::end(fields), [&](const QString& s) {
                           return s.toLower().contains(filter);
                         });
    if (matches) addLanguageItem(c);
  }
  int current = -1;
  for (int i = 0; i < list_->count(); ++i) {
    if (list_->item(i)->data(Qt::UserRole).toString() == chosenKey_) {
      current = i;
      break;
    }
  }
  // When the filter hides the chosen row, the first match becomes current, but chosenKey_ does not
  // change until the user picks or applies.
  if (current < 0 && list_->count() > 0) current = 0;
  if (current >= 0) list_->setCurrentRow(current);
  // Restores the earlier blocking state instead of simply unblocking, so a caller's own block
  // would survive.
  list_->blockSignals(wasBlocked);
  populating_ = false;
}

void LanguagePickerDialog::addLanguageItem(const LanguageChoice& choice) {
  auto* item = new QListWidgetItem(choice.label);
  item->setData(Qt::UserRole, choice.key);
  item->setData(kLanguagePickerSecondaryRole, choice.detail);
  item->setData(Qt::AccessibleTextRole, choice.detail.isEmpty() ? choice.label
                                                                : QStringLiteral("%1, %2").arg(
                                                                      choice.label, choice.detail));
  item->setData(Qt::AccessibleDescriptionRole, choice.detail);
  // Set before the item joins the list, so this first check state raises no itemChanged.
  item->setCheckState(choice.key == chosenKey_ ? Qt::Checked : Qt::Unchecked);
  list_->addItem(item);
}

void LanguagePickerDialog::chooseLanguageItem(QListWidgetItem* item) {
  if (item == nullptr) return;
  const QString key = item->data(Qt::UserRole).toString();
  const QString old = chosenKey_;
  // Must be set before setCurrentItem, which can raise selectionChanged and come back here. The
  // nested call then finds key equal to old and leaves the check marks alone.
  chosenKey_ = key;
  list_->setCurrentItem(item);
  if (key != old) {
    setLanguageItemChecked(old, false);
    setLanguageItemChecked(key, true);
  }
}

void LanguagePickerDialog::setLanguageItemChecked(const QString& key, bool checked) {
  if (key.isEmpty()) return;
  // A key whose row is filtered out is not found and nothing happens; the next rebuild sets that
  // row's mark from chosenKey_.
  for (int i = 0; i < list_->count(); ++i) {
    QListWidgetItem* item = list_->item(i);
    if (item->data(Qt::UserRole).toString() != key) continue;
    // Keeps the itemChanged handler from treating this change as a click on the check box.
    updatingChecks_ = true;
    item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    updatingChecks_ = false;
    return;
  }
}

void LanguagePickerDialog::moveLanguageSelection(int delta) {
  const int count = list_->count();
  if (count == 0) return;
  const int current = list_->currentRow();
  // Stops at the ends without wrapping: with 5 rows, moving down from row 4 gives clamp(5, 0, 4) =
  // 4. Without a current row the first one is taken.
  const int row = current < 0 ? 0 : std::clamp(current + delta, 0, count - 1);
  list_->setCurrentRow(row);
  // Needed even though a new row raises selectionChanged: if the row stays the same, for example
  // the first match after a search, no signal comes and this call makes the choice.
  chooseLanguageItem(list_->item(row));
  list_->scrollToItem(list_->item(row));
  list_->setFocus(Qt::ShortcutFocusReason);
}

bool LanguagePickerDialog::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    if (handleLanguagePickerKey(watched, static_cast<QKeyEvent*>(event))) return true;
  } else if (event->type() == QEvent::MouseButtonRelease && watched == list_->viewport()) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::LeftButton) {
      // A release on empty space gives a null item, which chooseLanguageItem ignores. The event is
      // consumed either way, so the view does not also act on it.
      chooseLanguageItem(list_->itemAt(mouse->position().toPoint()));
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

bool LanguagePickerDialog::handleLanguagePickerKey(QObject* watched, QKeyEvent* event) {
  const Qt::KeyboardModifiers mods = event->modifiers();
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      chooseLanguageItem(list_->currentItem());
      accept();
      return true;
    case Qt::Key_Space:
      // In the search field a plain space must remain text, so it is passed on; Ctrl+Space chooses
      // the current row from there.
      if (watched == search_ && !(mods & Qt::ControlModifier)) return false;
      chooseLanguageItem(list_->currentItem());
      return true;
    case Qt::Key_Select:
      chooseLanguageItem(list_->currentItem());
      return true;
    case Qt::Key_Escape:
      reject();
      return true;
    case Qt::Key_Up:
      moveLanguageSelection(-1);
      return true;
    case Qt::Key_Down:
      moveLanguageSelection(1);
      return true;
    default:
      // Swallows printable keys on the list, which would otherwise start its built-in jump to a
      // matching row. Shortcuts with Ctrl, Alt or Meta pass through.
      return watched == list_ && keyHasPrintableText(event) &&
             !(mods & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
  }
}

void SettingsPage::openLanguagePicker() {
  if (state_.settingsBusy) return refreshView();
  const LanguageConfigInfo config = settingsLanguageConfig(state_);
  if (!config.valid) return refreshView();
  auto* dialog = new LanguagePickerDialog(selectedLanguageKey(config), languageChoices(config),
                                          palette_, this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // open() returns at once, so the result arrives through this signal.
  connect(dialog, &QDialog::accepted, this,
          [this, dialog] { applyLanguageChoice(dialog->chosenKey()); });
  dialog->open();
}

void SettingsPage::applyLanguageChoice(const QString& key) {
  // Read again because the state may have changed while the dialog was open.
  const LanguageConfigInfo config = settingsLanguageConfig(state_);
  if (state_.settingsBusy || !config.valid) return refreshView();
  // Choosing the language already in force sends no request and just redraws the page.
  if (key.isEmpty() || key == selectedLanguageKey(config)) return refreshView();
  clearError();
  if (key == kSystem) {
    emit setLanguageRequested(kSystem, QString());
  } else {
    emit setLanguageRequested(QStringLiteral("explicit"), key);
  }
}

}  // namespace velto::gui
