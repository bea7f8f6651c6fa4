// The dialog in which the user picks the regions that take the other route of a split profile:
// a searchable list of every country with a check mark per row, the selection first. It sends
// nothing itself; the mode page reads selectedRegionCodes() once the dialog is accepted. A dialog
// that is not editable only shows the selection. GUI thread only.
#pragma once

#include <QDialog>
#include <QList>
#include <QString>
#include <QStringList>

#include "gui/catalog/countries.h"

class QKeyEvent;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;

namespace velto::gui {

struct ThemePalette;

// A title label without parent, named VeltoDialogTitle (callers may rename it).
QLabel* createDialogTitleLabel(const QString& text);
// "%n region(s) selected", or "No regions selected" for 0.
QString regionSelectionSummaryText(int count);
// How well a country matches the lower-cased query: 0 best, 1000 no match.
int regionSearchScore(const CountryEntry& entry, const QString& query);

class RegionPickerDialog : public QDialog {
 public:
  RegionPickerDialog(const QString& title, const QString& subtitle, const QStringList& regions,
                     bool editable, const ThemePalette& palette, QWidget* parent = nullptr);
  ~RegionPickerDialog() override;

  // Normalised two-letter codes in the order they were selected; codes the country table lacks
  // included.
  const QStringList& selectedRegionCodes() const { return selectedRegionCodes_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void rebuildList();
  void handleItemChanged(QListWidgetItem* item);
  void updateSelectionSummary();
  bool handleKeyPress(QObject* watched, QKeyEvent* event);
  void toggleItem(QListWidgetItem* item);
  void moveCurrentRow(int delta);

  QList<CountryEntry> countries_;
  QStringList selectedRegionCodes_;
  bool editable_ = false;
  bool updatingCheckState_ = false;
  QLineEdit* searchEdit_ = nullptr;
  QLabel* summaryLabel_ = nullptr;
  QPushButton* clearAllButton_ = nullptr;
  QListWidget* list_ = nullptr;
  QPushButton* applyButton_ = nullptr;
};

}  // namespace velto::gui
