// The confirm dialog, driven while its own event loop runs: the answers by button and key, the
// default button, the blank texts and the mirrored row.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

#include "gui/widgets/confirm_dialog.h"
#include "gui/widgets/theme_palette.h"

namespace velto::gui {
namespace {

// Only with alternate set does alternateText get a value, so the default call describes a
// two-button dialog. Each call returns a fresh struct that a test may change before running it.
ConfirmDialogOptions options(bool alternate = false) {
  ConfirmDialogOptions o;
  o.windowTitle = "Kill switch";
  o.title = "Switch to automatic?";
  o.message = "The kill switch needs automatic mode.";
  o.acceptText = "Switch";
  o.rejectText = "Cancel";
  if (alternate) o.alternateText = "Later";
  return o;
}

// Runs the dialog and hands it to act once it shows.
int runWith(const ConfirmDialogOptions& o, const std::function<void(QDialog*)>& act) {
  // The timer is queued before the blocking call below and fires once the dialog's own event loop
  // runs, when the dialog is the active modal widget. act must end the dialog, by a click, a key,
  // close() or reject(), or runConfirmDialog does not return.
  QTimer::singleShot(0, [act] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    act(dialog);
  });
  return runConfirmDialog(nullptr, themePalette(ColorScheme::Light), o);
}

// Searches all descendants by object name and gives null when none matches, so ask for the
// alternate button only where the options give it a text.
QPushButton* button(QDialog* d, const char* name) { return d->findChild<QPushButton*>(name); }

TEST(ConfirmDialog, Answers) {
  struct Case {
    const char* what;
    bool alternate;
    std::function<void(QDialog*)> act;
    // The number runConfirmDialog returns: 1 for accept, 2 for alternate, 0 for reject and for
    // each way of dismissing the dialog.
    int expected;
  };
  const Case cases[] = {
      {"accept clicked", false, [](QDialog* d) { button(d, "VeltoConfirmDialogAccept")->click(); },
       1},
      {"reject clicked", false, [](QDialog* d) { button(d, "VeltoConfirmDialogReject")->click(); },
       0},
      {"alternate clicked", true,
       [](QDialog* d) { button(d, "VeltoConfirmDialogAlternate")->click(); }, 2},
      {"Escape", true, [](QDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }, 0},
      {"Enter with nothing focused", true,
       [](QDialog* d) {
         // focusWidget() may be null. With the focus cleared, Return goes to the dialog, which
         // clicks its default button: reject, so 0.
         if (QWidget* f = d->focusWidget()) f->clearFocus();
         QTest::keyClick(d, Qt::Key_Return);
       },
       0},
      {"Enter on the focused accept button", true,
       [](QDialog* d) {
         // Focus turns an auto-default button into the default one. Accept has autoDefault off, so
         // reject stays the default and Enter still answers 0.
         button(d, "VeltoConfirmDialogAccept")->setFocus();
         QTest::keyClick(d, Qt::Key_Enter);
       },
       0},
      {"closed", false, [](QDialog* d) { d->close(); }, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runWith(options(c.alternate), c.act), c.expected) << c.what;
  }
}

TEST(ConfirmDialog, Structure) {
  struct Case {
    const char* alternate;
    const char* detail;
    bool destructive;
    int buttons;
    bool hasDetail;
  };
  // Texts of spaces count as absent: the second row expects two buttons and no detail label, just
  // like the empty first row.
  const Case cases[] = {
      {"", "", true, 2, false},
      {"   ", "   ", false, 2, false},
      {"Later", "Your connection stays up.", true, 3, true},
  };
  for (const Case& c : cases) {
    ConfirmDialogOptions o = options();
    o.alternateText = c.alternate;
    o.detail = c.detail;
    o.destructive = c.destructive;
    o.acceptAccessibleName = "Switch to automatic";
    // A blank accessible name must come out as an empty string, not as the space given here.
    o.rejectAccessibleName = " ";
    runWith(o, [&](QDialog* d) {
      EXPECT_EQ(d->objectName(), "VeltoConfirmDialog");
      EXPECT_EQ(d->windowTitle(), "Kill switch");
      EXPECT_TRUE(d->isModal());
      EXPECT_EQ(d->minimumWidth(), 420);
      EXPECT_EQ(d->findChildren<QPushButton*>().size(), c.buttons);
      EXPECT_EQ(d->findChild<QLabel*>("VeltoConfirmDialogDetail") != nullptr, c.hasDetail);
      auto* accept = button(d, "VeltoConfirmDialogAccept");
      auto* reject = button(d, "VeltoConfirmDialogReject");
      EXPECT_EQ(accept->property("veltoDestructive").toBool(), c.destructive);
      EXPECT_FALSE(accept->autoDefault());
      EXPECT_TRUE(reject->isDefault());
      EXPECT_EQ(accept->accessibleName(), "Switch to automatic");
      EXPECT_EQ(reject->accessibleName(), "");
      EXPECT_EQ(d->findChild<QLabel*>("VeltoConfirmDialogIcon")->accessibleName(), "Warning");
      // The destructive accept is painted in danger, the other in the primary accent.
      const ThemePalette p = themePalette(ColorScheme::Light);
      // The sample is taken near the left edge at half height to hit the button's fill rather than
      // its label. name() compares as #rrggbb, without alpha.
      const QImage shot = accept->grab().toImage();
      EXPECT_EQ(shot.pixelColor(4, shot.height() / 2).name(),
                QColor(c.destructive ? p.danger : p.accentStrong).name());
      // Ends the event loop so that the next case can run; the answer itself is ignored here.
      d->reject();
    });
  }
}

TEST(ConfirmDialog, RowMirrorsRightToLeft) {
  for (Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
    // The direction is application-wide and must be set before the dialog is built, which then
    // inherits it.
    QApplication::setLayoutDirection(direction);
    runWith(options(true), [direction](QDialog* d) {
      const int accept = button(d, "VeltoConfirmDialogAccept")->geometry().center().x();
      const int alternate = button(d, "VeltoConfirmDialogAlternate")->geometry().center().x();
      const int reject = button(d, "VeltoConfirmDialogReject")->geometry().center().x();
      if (direction == Qt::LeftToRight) {
        EXPECT_LT(accept, alternate);
        EXPECT_LT(alternate, reject);
        EXPECT_GT(reject, d->width() / 2);
      } else {
        EXPECT_GT(accept, alternate);
        EXPECT_GT(alternate, reject);
        EXPECT_LT(reject, d->width() / 2);  // the safe answer at the far left
      }
      d->reject();
    });
  }
  // The loop ends in right to left, which would otherwise carry over into later tests in this
  // process.
  QApplication::setLayoutDirection(Qt::LeftToRight);
}

}  // namespace
}  // namespace velto::gui
