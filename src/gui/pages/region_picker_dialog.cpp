/*
 * Shows a modal, searchable checklist of regions and keeps the user's choice in a working list of
 * codes. The list widget is rebuilt from that working list and the search text, with selected
 * regions on top and the remaining matches ranked below. Clicks and keys are caught by an event
 * filter and end in a check-state change, whose signal updates the working list and then the
 * summary. The working list is therefore the source of truth, and the rows are only a view that
 * may be thrown away at any time.
 */
#include "gui/pages/region_picker_dialog.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "gui/modes/mode_helpers.h"
#include "gui/pages/page_widgets.h"
#include "gui/widgets/picker_delegates.h"
#include "gui/widgets/theme_palette.h"
#include "gui/widgets/title_bar.h"
#include "gui/widgets/widget_helpers.h"

namespace velto::gui {
namespace {

// The free function names the translation context itself, since tr() of the dialog class is not at
// hand here.
QString pickerTr(const char* text) {
  return QCoreApplication::translate("RegionPickerDialog", text);
}

// Maximal runs of letters and digits.
QStringList wordsOf(const QString& text) {
  // "guinea-bissau" gives "guinea" and "bissau"; text made only of punctuation gives an empty
  // list.
  QStringList words;
  QString word;
  for (const QChar c : text) {
    if (c.isLetterOrNumber()) {
      word.append(c);
    } else if (!word.isEmpty()) {
      words.append(word);
      word.clear();
    }
  }
  // A word that runs to the end of the text has no separator after it to close it.
  if (!word.isEmpty()) words.append(word);
  return words;
}

// Only the text is lowered, so w must already be lower case.
bool hasWord(const QString& text, const QString& w) { return wordsOf(text.toLower()).contains(w); }

bool hasWordPrefix(const QString& text, const QString& w) {
  const QStringList words = wordsOf(text.toLower());
  return std::any_of(words.begin(), words.end(),
                     [&](const QString& word) { return word.startsWith(w); });
}

}  // namespace

QLabel* createDialogTitleLabel(const QString& text) {
  auto* label = new QLabel(text);
  label->setObjectName(QStringLiteral("VeltoDialogTitle"));
  return label;
}

QString regionSelectionSummaryText(int count) {
  if (count == 0) return QCoreApplication::translate("ModePage", "No regions selected");
  return QCoreApplication::translate("ModePage", "%n region(s) selected", nullptr, count);
}

// Lower is better and 1000 means no match; q must come trimmed and lower case. With code DE, name
// Germany and a label that adds no other word, "de" scores 0, "germany" 1, "d" 2, "ger" 3, "e" 4
// and "man" 5.
int regionSearchScore(const CountryEntry& entry, const QString& q) {
  if (q.isEmpty()) return 0;
  const QString code = entry.code.toLower();
  const QString name = entry.name.toLower();
  const QString label = countryLabel(entry).toLower();
  if (q == code) return 0;
  const QStringList words = wordsOf(q);
  // Text without any letter or digit has no words and is also handled here, as a plain substring.
  if (words.size() < 2) {
    if (hasWord(name, q) || hasWord(label, q)) return 1;
    if (code.startsWith(q)) return 2;
    if (hasWordPrefix(name, q) || hasWordPrefix(label, q)) return 3;
    if (code.contains(q)) return 4;
    if (name.contains(q) || label.contains(q)) return 5;
    return 1000;
  }
  // Each word may match a different field and their order does not matter: for DE and Germany,
  // "ger de" scores 3, because "ger" starts the name and "de" the code. The grades 1, 3 and 5 line
  // up with those of a single word, and the weakest word decides.
  const auto all = [&](auto&& test) { return std::all_of(words.begin(), words.end(), test); };
  if (all([&](const QString& w) { return w == code || hasWord(name, w) || hasWord(label, w); })) {
    return 1;
  }
  if (all([&](const QString& w) {
        return code.startsWith(w) || hasWordPrefix(name, w) || hasWordPrefix(label, w);
      })) {
    return 3;
  }
  if (all([&](const QString& w) {
        return code.contains(w) || name.contains(w) || label.contains(w);
      })) {
    return 5;
  }
  return 1000;
}

// The regions are normalized into the dialog's own copy, so edits do not touch the caller's list.
// The country list is fetched once and filtered again on each change of the search text.
RegionPickerDialog::RegionPickerDialog(const QString& title, const QString& subtitle,
                                       const QStringList& regions, bool editable,
                                       const ThemePalette& palette, QWidget* parent)
    : QDialog(parent),
      countries_(countryList()),
      selectedRegionCodes_(normalizedRegionCodes(regions)),
      editable_(editable) {
  setObjectName(QStringLiteral("VeltoRegionPickerDialog"));
  setWindowTitle(title);
  setModal(true);
  setMinimumSize(520, 520);
  installDialogTitleBarTheming(this);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(18, 18, 18, 16);
  layout->setSpacing(12);

  QLabel* titleLabel = createDialogTitleLabel(title);
  titleLabel->setObjectName(QStringLiteral("VeltoRegionPickerTitle"));
  layout->addWidget(titleLabel);
  QLabel* subtitleLabel = createMutedWrappedLabel(subtitle);
  subtitleLabel->setObjectName(QStringLiteral("VeltoRegionPickerSubtitle"));
  layout->addWidget(subtitleLabel);

  searchEdit_ = new QLineEdit;
  searchEdit_->setObjectName(QStringLiteral("VeltoRegionPickerSearch"));
  searchEdit_->setPlaceholderText(pickerTr("Search regions"));
  alignLineEditLeading(searchEdit_);
  layout->addWidget(searchEdit_);

  summaryLabel_ = createMutedWrappedLabel(
      regionSelectionSummaryText(static_cast<int>(selectedRegionCodes_.size())));
  summaryLabel_->setObjectName(QStringLiteral("VeltoRegionPickerSummary"));
  layout->addWidget(summaryLabel_);

  list_ = new QListWidget;
  list_->setObjectName(QStringLiteral("VeltoRegionPickerList"));
  installThemedScrollBars(list_);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setUniformItemSizes(true);
  list_->setEnabled(editable_);
  list_->setItemDelegate(new RegionPickerItemDelegate(list_));
  layout->addWidget(list_, 1);

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->setSpacing(8);
  clearAllButton_ = new QPushButton(pickerTr("Clear all"));
  clearAllButton_->setObjectName(QStringLiteral("VeltoRegionPickerClearAll"));
  // Auto-default buttons take over Enter when focused; switching that off here and on Cancel
  // leaves Apply as the default.
  clearAllButton_->setAutoDefault(false);
  auto* cancel = new QPushButton(pickerTr("Cancel"));
  cancel->setObjectName(QStringLiteral("VeltoRegionPickerCancel"));
  cancel->setAutoDefault(false);
  applyButton_ = new QPushButton(pickerTr("Apply"));
  applyButton_->setObjectName(QStringLiteral("VeltoRegionPickerApply"));
  applyButton_->setDefault(true);
  clearAllButton_->setEnabled(editable_ && !selectedRegionCodes_.isEmpty());
  applyButton_->setEnabled(editable_);
  buttons->addWidget(clearAllButton_);
  buttons->addStretch(1);
  buttons->addWidget(cancel);
  buttons->addWidget(applyButton_);
  layout->addLayout(buttons);

  connect(searchEdit_, &QLineEdit::textChanged, this, [this] { rebuildList(); });
  // The rebuild is what unchecks the rows and moves them back to their place among the candidates.
  connect(clearAllButton_, &QPushButton::clicked, this, [this] {
    if (!editable_ || selectedRegionCodes_.isEmpty()) return;
    selectedRegionCodes_.clear();
    rebuildList();
  });
  connect(list_, &QListWidget::itemChanged, this,
          [this](QListWidgetItem* item) { handleItemChanged(item); });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(applyButton_, &QPushButton::clicked, this, &QDialog::accept);

  // Needs the search box, list, summary and Clear all button to exist, as it reads or updates all
  // of them.
  rebuildList();

  // Styling comes after the child widgets are in place, so that the recursive pass reaches them.
  setPaletteRecursively(this, palette.toQPalette());
  setStyleSheet(palette.applicationStyleSheet());
  applyScrollBarColors(this, palette);

  // Keys go to the focused child first, so the filter sits on each of these widgets rather than on
  // the dialog alone. The viewport is included because it, not the list, receives the mouse
  // events.
  for (QObject* watched : std::initializer_list<QObject*>{searchEdit_, list_, list_->viewport(),
                                                          clearAllButton_, cancel, applyButton_}) {
    watched->installEventFilter(this);
  }
}

RegionPickerDialog::~RegionPickerDialog() = default;

void RegionPickerDialog::rebuildList() {
  // Keeps itemChanged and the list's other signals quiet while rows are replaced, so the fill
  // cannot alter the selection it reads from. The model is a separate object and still informs the
  // view.
  const QSignalBlocker blocker(list_);
  list_->clear();
  const auto addRow = [this](const CountryEntry& entry) {
    auto* item = new QListWidgetItem(countryLabel(entry));
    item->setData(Qt::UserRole, entry.code);
    item->setData(Qt::AccessibleTextRole, countryLabel(entry));
    item->setCheckState(selectedRegionCodes_.contains(entry.code) ? Qt::Checked : Qt::Unchecked);
    Qt::ItemFlags flags = item->flags();
    if (editable_) {
      flags |= Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
    } else {
      flags &= ~(Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    }
    item->setFlags(flags);
    list_->addItem(item);
  };
  // Selected regions are shown whatever the search text says, in the order of the selection. A
  // code that resolves to an empty entry gets no row but stays in the selection and its count.
  for (const QString& code : selectedRegionCodes_) {
    const CountryEntry entry = findCountry(code);
    if (!entry.code.isEmpty()) addRow(entry);
  }
  const QString q = searchEdit_->text().trimmed().toLower();
  QList<std::pair<int, CountryEntry>> candidates;
  for (const CountryEntry& entry : countries_) {
    // Already listed above; without this a selected region would appear twice.
    if (selectedRegionCodes_.contains(entry.code)) continue;
    const int score = regionSearchScore(entry, q);
    if (score < 1000) candidates.append({score, entry});
  }
  // Stable, so equal scores keep the order of the country list: scores 3, 1, 3 become 1, 3, 3 with
  // the two threes in their old order. An empty search scores every entry 0 and needs no sort.
  if (!q.isEmpty()) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  for (const auto& candidate : candidates) addRow(candidate.second);
  // Gives the toggle keys a target at once, even while the focus is still in the search box.
  if (list_->count() > 0) list_->setCurrentRow(0);
  updateSelectionSummary();
}

// Carries a row's check state into the selection. itemChanged also fires for changes other than
// the check, so a state that already agrees with the selection returns without effect. The row
// keeps its position until the next rebuild.
void RegionPickerDialog::handleItemChanged(QListWidgetItem* item) {
  if (updatingCheckState_ || item == nullptr || !editable_) return;
  const QString code = item->data(Qt::UserRole).toString();
  Qt::CheckState state = item->checkState();
  if (state == Qt::PartiallyChecked) {
    // setCheckState raises itemChanged again before it returns; the flag makes that nested call a
    // no-op, and the outer call goes on with the unchecked state.
    updatingCheckState_ = true;
    item->setCheckState(Qt::Unchecked);
    updatingCheckState_ = false;
    state = Qt::Unchecked;
  }
  if (code.isEmpty()) return;
  if (state == Qt::Checked) {
    if (selectedRegionCodes_.contains(code)) return;
    selectedRegionCodes_.append(code);
  } else if (selectedRegionCodes_.removeAll(code) == 0) {
    return;
  }
  updateSelectionSummary();
}

void RegionPickerDialog::updateSelectionSummary() {
  summaryLabel_->setText(regionSelectionSummaryText(static_cast<int>(selectedRegionCodes_.size())));
  clearAllButton_->setEnabled(editable_ && !selectedRegionCodes_.isEmpty());
}

// Changes only the check state; the resulting itemChanged signal leads to handleItemChanged, which
// updates the selection. Mouse and keyboard both come through here.
void RegionPickerDialog::toggleItem(QListWidgetItem* item) {
  if (!editable_ || item == nullptr) return;
  item->setCheckState(item->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
}

bool RegionPickerDialog::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    if (handleKeyPress(watched, static_cast<QKeyEvent*>(event))) return true;
  } else if (event->type() == QEvent::MouseButtonRelease && watched == list_->viewport() &&
             editable_) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::LeftButton) {
      // A click anywhere on a row toggles it, not just one on its check box. The release is
      // consumed so that the list does not handle the same click as well, where a second toggle
      // would undo the first. A click below the last row finds no item and takes the normal path.
      if (QListWidgetItem* item = list_->itemAt(mouse->position().toPoint())) {
        list_->setCurrentItem(item);
        toggleItem(item);
        return true;
      }
    }
  }
  return QDialog::eventFilter(watched, event);
}

// True means the key is used up and the watched widget never sees it; false lets it through.
bool RegionPickerDialog::handleKeyPress(QObject* watched, QKeyEvent* event) {
  const Qt::KeyboardModifiers mods = event->modifiers();
  switch (event->key()) {
    case Qt::Key_Space:
      // Plain Space has to stay typable in the search box, so toggling from there takes Ctrl. On a
      // button, false leaves Space to press it.
      if ((watched == searchEdit_ && (mods & Qt::ControlModifier)) || watched == list_) {
        toggleItem(list_->currentItem());
        return true;
      }
      return false;
    case Qt::Key_Select:
      if (watched != list_) return false;
      toggleItem(list_->currentItem());
      return true;
    case Qt::Key_Escape:
      reject();
      return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // When the dialog is not editable, Enter is swallowed without closing it.
      if (editable_ && applyButton_->isEnabled()) accept();
      return true;
    case Qt::Key_Up:
      moveCurrentRow(-1);
      return true;
    case Qt::Key_Down:
      moveCurrentRow(1);
      return true;
    default:
      // Printable keys on the list are swallowed so that its type-ahead does not move the current
      // row; combinations with Ctrl, Alt or Meta still pass.
      return watched == list_ && keyHasPrintableText(event) &&
             !(mods & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
  }
}

// Stops at both ends instead of wrapping: with 10 rows, Down on row 9 stays on 9. Without a
// current row it starts at 0. The focus moves to the list, so an arrow key pressed in the search
// box continues there and plain Space then toggles.
void RegionPickerDialog::moveCurrentRow(int delta) {
  const int count = list_->count();
  if (count == 0) return;
  const int current = list_->currentRow();
  const int row = current >= 0 ? std::clamp(current + delta, 0, count - 1) : 0;
  list_->setCurrentRow(row);
  list_->setFocus(Qt::ShortcutFocusReason);
}

}  // namespace velto::gui
