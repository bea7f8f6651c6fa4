// The region picker: its search score, its rows and selection, and its keys and clicks, on a
// live dialog.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "support/gui/qstring_printer.h"

#include "gui/catalog/countries.h"
#include "gui/pages/region_picker_dialog.h"
#include "gui/widgets/theme_palette.h"

namespace velto::gui {
namespace {

// Runs the region picker dialog as a user would and reads back what it shows and what it holds
// selected. Each dialog test builds a `Picker`, which shows the dialog and then finds its widgets
// by object name. Tests type, click or press keys on those widgets, then compare the row order,
// the selected codes and the summary text. Rows are identified by the code stored under
// `Qt::UserRole`, so the displayed text plays no part. The score table is the exception: it calls
// `regionSearchScore` directly, without a dialog.
struct Picker {
  explicit Picker(const QStringList& regions, bool editable = true)
      : dialog("Regions use Tunnel", "Choose regions that should use Tunnel.", regions, editable,
               themePalette(ColorScheme::Light)) {
    dialog.show();
    search = dialog.findChild<QLineEdit*>("VeltoRegionPickerSearch");
    list = dialog.findChild<QListWidget*>("VeltoRegionPickerList");
    summary = dialog.findChild<QLabel*>("VeltoRegionPickerSummary");
    clearAll = dialog.findChild<QPushButton*>("VeltoRegionPickerClearAll");
    apply = dialog.findChild<QPushButton*>("VeltoRegionPickerApply");
  }
  // A negative `n` reads to the end of the list. The loop also stops at the last row, so asking
  // for two codes from a one-row list gives one code and fails the comparison instead of reading a
  // null item.
  QStringList codes(int first = 0, int n = -1) const {
    QStringList out;
    for (int i = first; i < list->count() && (n < 0 || i < first + n); ++i) {
      out.append(list->item(i)->data(Qt::UserRole).toString());
    }
    return out;
  }
  int rowOf(const QString& code) const {
    for (int i = 0; i < list->count(); ++i) {
      if (list->item(i)->data(Qt::UserRole).toString() == code) return i;
    }
    return -1;
  }
  // The click lands at the centre of the row's rectangle in viewport coordinates. A row that is
  // scrolled out of view has to be scrolled in first, or the point falls outside the viewport.
  void clickRow(int row) {
    const QRect r = list->visualItemRect(list->item(row));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
  }
  RegionPickerDialog dialog;
  QLineEdit* search;
  QListWidget* list;
  QLabel* summary;
  QPushButton* clearAll;
  QPushButton* apply;
};

// A lower score is a closer match, and 1000 means no match. The rows with several words fit the
// worst word deciding: "united" scores 1 and "st" scores 3, and together they give 3, not 4. That
// is also why "united japan" ends at 1000 although "united" matches.
TEST(RegionSearchScore, Table) {
  const CountryEntry us = findCountry("us");
  const CountryEntry jp = findCountry("jp");
  const CountryEntry gb = findCountry("gb");
  ASSERT_EQ(us.name, "United States");
  struct Row {
    CountryEntry entry;
    QString query;
    int score;
  };
  for (const Row& r : std::initializer_list<Row>{
           {us, "", 0},
           {us, "us", 0},
           {us, "united", 1},
           {us, "us - united", 1},  // two words: "us" is the code, "united" a word
           {jp, "j", 2},
           {us, "stat", 3},
           {us, "united st", 3},
           {gb, "b", 4},
           {us, "nited", 5},
           {us, "ted sta", 5},
           {us, "japan", 1000},
           {us, "united japan", 1000},
       }) {
    EXPECT_EQ(regionSearchScore(r.entry, r.query), r.score) << r.entry.code << " " << r.query;
  }
}

TEST(RegionPicker, SummaryAndClearAll) {
  {
    Picker p({});
    EXPECT_EQ(p.summary->text(), "No regions selected");
    EXPECT_FALSE(p.clearAll->isEnabled());
    EXPECT_EQ(regionSelectionSummaryText(1), "1 region(s) selected");
  }
  // Codes are folded to lower case, so "US" and "us" become one entry, and the one-letter "x" is
  // dropped.
  Picker p({"US", "us", "x"});
  EXPECT_EQ(p.dialog.selectedRegionCodes(), QStringList{"us"});
  // "zz" has the form of a code but no catalog entry. It gets no row, yet it stays selected and
  // counts in the summary.
  Picker missing({"jp", "zz"});
  ASSERT_TRUE(findCountry("zz").code.isEmpty());
  EXPECT_EQ(missing.codes(0, 2), (QStringList{"jp", "ad"}));  // no row for zz
  EXPECT_EQ(missing.summary->text(), "2 region(s) selected");
  EXPECT_EQ(missing.list->item(0)->checkState(), Qt::Checked);
  EXPECT_EQ(missing.list->item(1)->checkState(), Qt::Unchecked);
  // Applying must hand back "zz" too, or opening and accepting the dialog would silently lose a
  // selection the user never saw.
  QSignalSpy accepted(&missing.dialog, &QDialog::accepted);
  missing.apply->click();
  EXPECT_EQ(accepted.size(), 1);
  EXPECT_EQ(missing.dialog.selectedRegionCodes(), (QStringList{"jp", "zz"}));
  Picker cleared({"jp", "zz"});
  // Clearing has to empty the selection itself, not just uncheck rows, because "zz" has no row to
  // uncheck.
  cleared.clearAll->click();
  EXPECT_TRUE(cleared.dialog.selectedRegionCodes().isEmpty());
  EXPECT_EQ(cleared.summary->text(), "No regions selected");
  EXPECT_FALSE(cleared.clearAll->isEnabled());
}

TEST(RegionPicker, SearchOrdersAndFilters) {
  Picker p({"de"});
  p.search->setText("jp");
  EXPECT_EQ(p.codes(0, 2), (QStringList{"de", "jp"}));  // selected stay on top, unfiltered
  // "Germany" has a word beginning with "ger"; "Niger" only contains the letters.
  Picker fresh({});
  fresh.search->setText("ger");
  EXPECT_EQ(fresh.codes(0, 1), QStringList{"de"});
  EXPECT_GT(fresh.rowOf("ne"), fresh.rowOf("de"));
  fresh.search->setText("united kingdom");
  EXPECT_EQ(fresh.codes(), QStringList{"gb"});
  fresh.search->setText("qqq");
  EXPECT_EQ(fresh.list->count(), 0);
}

TEST(RegionPicker, CheckedRowStaysInPlaceUntilTheSearchChanges) {
  Picker p({});
  p.search->setText("japan");
  ASSERT_EQ(p.codes(), QStringList{"jp"});
  p.search->setText("");
  const int jp = p.rowOf("jp");
  // If the row were already at 0, a jump to the top after the click would go unnoticed.
  ASSERT_GT(jp, 0);
  p.list->scrollToItem(p.list->item(jp));
  p.clickRow(jp);
  EXPECT_EQ(p.dialog.selectedRegionCodes(), QStringList{"jp"});
  EXPECT_EQ(p.summary->text(), "1 region(s) selected");
  EXPECT_EQ(p.rowOf("jp"), jp);
  EXPECT_EQ(p.list->item(jp)->checkState(), Qt::Checked);
  // Changing the search text rebuilds the order, and the selected row now moves to the top.
  p.search->setText("a");
  EXPECT_EQ(p.rowOf("jp"), 0);
  // Space on the list toggles the current row back off.
  p.list->setCurrentRow(0);
  QTest::keyClick(p.list, Qt::Key_Space);
  EXPECT_TRUE(p.dialog.selectedRegionCodes().isEmpty());
}

TEST(RegionPicker, ReadOnlyShowsOnly) {
  Picker p({"jp"}, false);
  EXPECT_FALSE(p.list->isEnabled());
  EXPECT_FALSE(p.apply->isEnabled());
  EXPECT_FALSE(p.clearAll->isEnabled());
  EXPECT_FALSE(p.list->item(0)->flags() & Qt::ItemIsEnabled);
  // The click and the key are sent straight to the disabled list, and neither may change the
  // selection.
  p.clickRow(1);
  QTest::keyClick(p.list, Qt::Key_Space);
  EXPECT_EQ(p.dialog.selectedRegionCodes(), QStringList{"jp"});
  // Return must not accept a read-only dialog, so it stays open with result 0. Escape still closes
  // it.
  QTest::keyClick(p.search, Qt::Key_Return);
  EXPECT_TRUE(p.dialog.isVisible());
  EXPECT_EQ(p.dialog.result(), 0);
  QTest::keyClick(p.search, Qt::Key_Escape);
  EXPECT_FALSE(p.dialog.isVisible());
}

TEST(RegionPicker, Keys) {
  Picker p({});
  // With no current row, Down starts at row 0, and Up from there stays at 0.
  p.list->setCurrentRow(-1);
  QTest::keyClick(p.search, Qt::Key_Down);
  EXPECT_EQ(p.list->currentRow(), 0);
  QTest::keyClick(p.search, Qt::Key_Up);
  EXPECT_EQ(p.list->currentRow(), 0);
  QTest::keyClick(p.list, Qt::Key_Down);
  EXPECT_EQ(p.list->currentRow(), 1);
  // A letter on the list neither types nor moves; in the search field it filters.
  const int before = p.list->count();
  QTest::keyClick(p.list, Qt::Key_J);
  EXPECT_EQ(p.list->currentRow(), 1);
  EXPECT_EQ(p.list->count(), before);
  EXPECT_TRUE(p.search->text().isEmpty());
  QTest::keyClicks(p.search, "jp");
  EXPECT_EQ(p.codes(0, 1), QStringList{"jp"});
  // Ctrl+Space in the search field toggles, a plain space types.
  QTest::keyClick(p.search, Qt::Key_Space, Qt::ControlModifier);
  EXPECT_EQ(p.dialog.selectedRegionCodes(), QStringList{"jp"});
  QSignalSpy accepted(&p.dialog, &QDialog::accepted);
  QTest::keyClick(p.apply, Qt::Key_Return);
  EXPECT_EQ(accepted.size(), 1);
}

}  // namespace
}  // namespace velto::gui
