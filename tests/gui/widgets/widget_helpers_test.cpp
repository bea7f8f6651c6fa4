// The helpers and factories: leading alignment that follows a direction change with no call from
// the page, the forced left-to-right field, tool tips, bidirectional joins, elision, segment
// roles, the tinted icon, the theme pushes and mnemonic-safe texts.
#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>

#include <gtest/gtest.h>

#include "gui/widgets/theme_palette.h"
#include "gui/widgets/themed_scroll_bar.h"
#include "gui/widgets/toggle_switch.h"
#include "gui/widgets/widget_helpers.h"

namespace velto::gui {
namespace {

// The side text sits on (QStyle::visualAlignment adds AlignAbsolute to its answer).
Qt::Alignment horizontal(Qt::Alignment a) { return a & (Qt::AlignLeft | Qt::AlignRight); }

// Two label pairs, a plain field, a forced field and a content widget share one page, so a single
// direction change has to reach them all.
TEST(WidgetHelpers, LeadingAlignmentFollowsTheDirection) {
  QWidget page;
  auto* layout = new QVBoxLayout(&page);
  // The four factories must install the leading alignment themselves, because no alignLabelLeading
  // call is made for these labels.
  QLabel* labels[] = {createCardTitleLabel("card"), createStatusTitleLabel("status"),
                      createMutedWrappedLabel("muted"), createSelectableWrappedLabel("text")};
  for (QLabel* l : labels) layout->addWidget(l);
  auto* edit = new QLineEdit;
  alignLineEditLeading(edit);
  alignLineEditLeading(edit);  // installed once, whatever the calls
  auto* address = new QLineEdit;
  alignLineEditLeading(address);
  // Forced after the leading alignment was installed on the same field, so the forced side has to
  // win over the one that follows the direction.
  forceLeftToRightLineEdit(address);
  auto* content = new QWidget;
  // The gap is kept in the contents margins of the widget's layout, so the layout must exist
  // before setScrollTrailingGap is called.
  new QHBoxLayout(content);
  setScrollTrailingGap(content, 10);
  layout->addWidget(edit);
  layout->addWidget(address);
  layout->addWidget(content);

  for (QLabel* l : labels) {
    EXPECT_EQ(horizontal(l->alignment()), Qt::AlignLeft) << l->text().toStdString();
    EXPECT_EQ(l->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
  }
  EXPECT_EQ(horizontal(edit->alignment()), Qt::AlignLeft);
  EXPECT_EQ(content->layout()->contentsMargins(), QMargins(0, 0, 10, 0));

  // Qt hands the new direction down to children that have none of their own and sends each a
  // change event.
  page.setLayoutDirection(Qt::RightToLeft);  // no call from the page beyond this
  for (QLabel* l : labels) {
    EXPECT_EQ(horizontal(l->alignment()), Qt::AlignRight) << l->text().toStdString();
    // setAlignment replaces the whole flag set, so a helper that passed only the horizontal side
    // would lose the vertical centring.
    EXPECT_EQ(l->alignment() & Qt::AlignVertical_Mask, Qt::AlignVCenter);
  }
  EXPECT_EQ(horizontal(edit->alignment()), Qt::AlignRight);
  // QMargins takes left, top, right, bottom: the gap of 10 moves from the right side to the left,
  // and the old side goes back to 0.
  EXPECT_EQ(content->layout()->contentsMargins(), QMargins(10, 0, 0, 0));
  EXPECT_EQ(address->layoutDirection(), Qt::LeftToRight);
  EXPECT_EQ(horizontal(address->alignment()), Qt::AlignLeft);
  // Without AlignAbsolute, Qt reads AlignLeft as the leading side and mirrors it in a
  // right-to-left widget.
  EXPECT_TRUE(address->alignment().testFlag(Qt::AlignAbsolute));

  // Turning back shows that the alignment and the gap are worked out again on each change, not
  // just on the first one.
  page.setLayoutDirection(Qt::LeftToRight);
  EXPECT_EQ(horizontal(labels[0]->alignment()), Qt::AlignLeft);
  EXPECT_EQ(content->layout()->contentsMargins(), QMargins(0, 0, 10, 0));

  // Nothing happens for null, a widget without layout, or a negative gap.
  QWidget bare;
  setScrollTrailingGap(&bare, 4);
  // An invalid property means the gap was never stored, so a widget without layout is left
  // untouched.
  EXPECT_FALSE(bare.property("veltoScrollTrailingGap").isValid());
  setScrollTrailingGap(content, -1);
  // The rejected -1 must not overwrite the 10 accepted earlier.
  EXPECT_EQ(content->property("veltoScrollTrailingGap").toInt(), 10);
  // These null calls have no expectation; the test passes if they return.
  alignLabelLeading(nullptr);
  alignLineEditLeading(nullptr);
  forceLeftToRightLineEdit(nullptr);
  setScrollTrailingGap(nullptr, 1);
}

TEST(WidgetHelpers, Texts) {
  QWidget w;
  // Qt wraps a tool tip only when it is rich text, hence the qt tag; the text is escaped first so
  // that its own < and & stay literal.
  setWrappedToolTip(&w, "a < b & c");
  EXPECT_EQ(w.toolTip(), "<qt>a &lt; b &amp; c</qt>");
  // An empty text must give an empty tool tip, not an empty pair of tags, since Qt shows no tip
  // for an empty string.
  setWrappedToolTip(&w, "");
  EXPECT_EQ(w.toolTip(), "");
  setWrappedToolTip(nullptr, "x");

  EXPECT_EQ(joinDetailParts({"Tokyo", "12 ms"}, Qt::LeftToRight),
            QString::fromUtf8("Tokyo \u00b7 12 ms"));
  // In right-to-left order each part stands between U+2068 and U+2069, so Latin text and digits
  // cannot reorder their neighbours or the separator.
  EXPECT_EQ(joinDetailParts({"Tokyo", "12 ms"}, Qt::RightToLeft),
            QString::fromUtf8("\u2068Tokyo\u2069 \u00b7 \u206812 ms\u2069"));
  EXPECT_EQ(joinDetailParts({}, Qt::RightToLeft), "");
  EXPECT_EQ(isolatedText("42"), QString::fromUtf8("\u206842\u2069"));

  const QFontMetrics metrics(QApplication::font());
  const QString text = QStringLiteral("A fairly long location name");
  for (Qt::LayoutDirection d : {Qt::LeftToRight, Qt::RightToLeft}) {
    // A negative width counts as 0.
    EXPECT_EQ(elidedText(metrics, text, -5, d), elidedText(metrics, text, 0, d));
    // A text that fits comes back unchanged in both directions, with no direction marks added.
    EXPECT_EQ(elidedText(metrics, text, 10000, d), text);
    EXPECT_LT(metrics.horizontalAdvance(elidedText(metrics, text, 60, d)), 61);
  }

  struct Mnemonic {
    const char* in;
    const char* out;
  };
  // Every ampersand is doubled, even in an existing pair: "&&" becomes "&&&&", which Qt draws as
  // "&&".
  for (const Mnemonic& m : {Mnemonic{"Trinidad & Tobago", "Trinidad && Tobago"},
                            Mnemonic{"&&", "&&&&"}, Mnemonic{"plain", "plain"}}) {
    EXPECT_EQ(mnemonicSafeText(m.in), m.out);
  }
  QPushButton button(mnemonicSafeText("Trinidad & Tobago"));
  // An empty key sequence shows that the doubled ampersand made no Alt shortcut.
  EXPECT_EQ(QKeySequence::mnemonic(button.text()), QKeySequence());
}

TEST(WidgetHelpers, SegmentedControlAndRows) {
  struct Case {
    int buttons;
    const char* label;
    // One role per button, in order; the loop below indexes it by button, so its size must equal
    // the button count.
    std::vector<const char*> roles;
    bool hasLabel;
  };
  // A lone button is "single"; otherwise the first is "start", the last "end" and those between
  // "middle". The label of three spaces counts as none.
  const Case cases[] = {
      {1, "", {"single"}, false},
      {2, "   ", {"start", "end"}, false},
      {3, "Route", {"start", "middle", "end"}, true},
      {4, "Route", {"start", "middle", "middle", "end"}, true},
  };
  for (const Case& c : cases) {
    QList<QPushButton*> buttons;
    for (int i = 0; i < c.buttons; ++i) {
      buttons.append(createSegmentButton(QStringLiteral("VeltoSeg%1").arg(i), "x"));
    }
    std::unique_ptr<QWidget> row(createSegmentedControl(c.label, buttons, 120));
    auto* frame = row->findChild<QFrame*>("VeltoSegmented");
    ASSERT_NE(frame, nullptr);
    for (int i = 0; i < c.buttons; ++i) {
      EXPECT_EQ(buttons[i]->property("veltoSegment").toString(), c.roles[i]) << c.buttons << i;
      // The buttons now belong to the frame inside the row, so deleting the row deletes them too.
      EXPECT_EQ(buttons[i]->parentWidget(), frame);
      EXPECT_TRUE(buttons[i]->isCheckable());
      EXPECT_EQ(buttons[i]->minimumHeight(), 30);
    }
    QLabel* label = row->findChild<QLabel*>();
    // A blank label must create no QLabel at all, not an empty one that would still take up width.
    EXPECT_EQ(label != nullptr, c.hasLabel) << c.buttons;
    if (label != nullptr) {
      EXPECT_EQ(label->property("veltoRole").toString(), "muted");
      EXPECT_TRUE(label->property("veltoControlLabel").toBool());
      EXPECT_EQ(label->minimumWidth(), 120);
    }
  }
  std::unique_ptr<QPushButton> push(createPushButton("VeltoX", "y"));
  EXPECT_EQ(push->minimumHeight(), 32);
  EXPECT_EQ(push->objectName(), "VeltoX");

  auto* field = new QLineEdit;
  std::unique_ptr<QWidget> form(createFormRow("Port", field, {new QPushButton("?")}, 90));
  QLabel* formLabel = form->findChild<QLabel*>();
  ASSERT_NE(formLabel, nullptr);
  // The buddy link lets the label pass keyboard focus to its field.
  EXPECT_EQ(formLabel->buddy(), field);
  auto* toggle = new ToggleSwitch;
  std::unique_ptr<QWidget> toggleRow(createToggleRow("Kill switch", toggle));
  // The row copies its label text to the switch's accessible name, which is what a screen reader
  // announces.
  EXPECT_EQ(toggle->accessibleName(), "Kill switch");
  EXPECT_EQ(toggleRow->findChild<QLabel*>()->buddy(), toggle);
}

TEST(WidgetHelpers, TintedSvgPixmap) {
  const QColor colour("#04955A");
  const QPixmap pixmap = tintedSvgPixmap(":/icons/vpn.svg", QSize(20, 20), colour, 2);
  ASSERT_FALSE(pixmap.isNull());
  // 20 logical pixels at a ratio of 2 give 40 device pixels a side.
  EXPECT_EQ(pixmap.size(), QSize(40, 40));
  EXPECT_EQ(pixmap.devicePixelRatio(), 2);
  const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
  int opaque = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // Edge pixels are partly transparent and their colour may be rounded, so only fully opaque
      // ones are compared.
      if (c.alpha() == 255) {
        ++opaque;
        EXPECT_EQ(c.rgb(), colour.rgb()) << x << "," << y;
      }
    }
  }
  // Without this count a blank picture would pass, because the loop would have compared nothing.
  EXPECT_GT(opaque, 20);
  // 7 × 1.5 is 10.5, and the expected 11 shows that the size is not cut down to 10.
  EXPECT_EQ(tintedSvgPixmap(":/icons/vpn.svg", QSize(7, 7), colour, 1.5).size(), QSize(11, 11));

  // Each of these calls spoils one input: the colour, the width, the ratio, then the resource
  // path. All give a null pixmap.
  EXPECT_TRUE(tintedSvgPixmap(":/icons/vpn.svg", QSize(20, 20), QColor(), 1).isNull());
  EXPECT_TRUE(tintedSvgPixmap(":/icons/vpn.svg", QSize(0, 20), colour, 1).isNull());
  EXPECT_TRUE(tintedSvgPixmap(":/icons/vpn.svg", QSize(20, 20), colour, 0).isNull());
  EXPECT_TRUE(tintedSvgPixmap(":/icons/none.svg", QSize(20, 20), colour, 1).isNull());
}

TEST(WidgetHelpers, ThemePushes) {
  const ThemePalette p = themePalette(ColorScheme::Dark);
  QWidget root;
  auto* inner = new QWidget(&root);
  auto* toggle = new ToggleSwitch(inner);
  auto* chevron = new QLabel(inner);
  chevron->setObjectName("VeltoModeMenuChevron");
  auto* disabledChevron = new QLabel(inner);
  disabledChevron->setObjectName("VeltoModeMenuChevron");
  // Both chevrons share one object name, so the enabled state alone decides which colour each
  // gets.
  disabledChevron->setEnabled(false);
  auto* area = new QScrollArea(inner);
  installThemedScrollBars(area);
  // Fetched after the install, which puts new bars in place of the area's default ones.
  auto* vertical = qobject_cast<ThemedScrollBar*>(area->verticalScrollBar());
  auto* horizontalBar = qobject_cast<ThemedScrollBar*>(area->horizontalScrollBar());
  ASSERT_NE(vertical, nullptr);
  ASSERT_NE(horizontalBar, nullptr);
  EXPECT_EQ(vertical->orientation(), Qt::Vertical);
  EXPECT_EQ(horizontalBar->orientation(), Qt::Horizontal);

  // The switch is a grandchild of root, so the push must search the whole tree below it, not just
  // direct children.
  applyToggleSwitchColors(&root, p);
  EXPECT_EQ(toggle->property("veltoSwitchCheckedTrack").value<QColor>(), QColor(p.accent));
  EXPECT_EQ(toggle->property("veltoSwitchUncheckedTrack").value<QColor>(), QColor(p.surfaceBorder));
  EXPECT_EQ(toggle->property("veltoSwitchThumb").value<QColor>(), QColor("#ffffff"));
  EXPECT_EQ(toggle->property("veltoSwitchThumbBorder").value<QColor>(), QColor(0, 0, 0, 70));
  EXPECT_EQ(toggle->property("veltoSwitchFocus").value<QColor>(), QColor(p.accent));

  applyModeMenuChevronColors(&root, p);
  EXPECT_EQ(chevron->palette().color(QPalette::WindowText), QColor(p.textMuted));
  // The group is named because a disabled widget's palette answers from its Disabled group by
  // default; the colour must be in the Active group too.
  EXPECT_EQ(disabledChevron->palette().color(QPalette::Active, QPalette::WindowText),
            QColor(p.disabledText));

  applyScrollBarColors(&root, p);
  EXPECT_EQ(vertical->normalColor(), QColor(p.textMuted));
  EXPECT_EQ(vertical->hoverColor(), QColor(p.textPrimary));

  const QPalette q = p.toQPalette();
  // Runs after the chevron checks, since a palette set on the descendants can replace the text
  // colours pushed there.
  setPaletteRecursively(&root, q);
  EXPECT_EQ(toggle->palette().color(QPalette::Window), QColor(p.windowBg));
  EXPECT_EQ(chevron->palette().color(QPalette::Base), QColor(p.surface));

  QLabel text;
  setWidgetTextColor(&text, QColor("#123456"));
  // All three groups are set, so the colour holds when the window loses focus or the widget is
  // disabled.
  for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    EXPECT_EQ(text.palette().color(g, QPalette::ButtonText), QColor("#123456"));
  }
  markMuted(&text);
  EXPECT_EQ(text.property("veltoRole").toString(), "muted");
  // The list compiles only while the three pushes share one signature; each must accept a null
  // root.
  for (auto* f : {&applyToggleSwitchColors, &applyModeMenuChevronColors, &applyScrollBarColors}) {
    f(nullptr, p);
  }
  setPaletteRecursively(nullptr, q);
  setWidgetTextColor(nullptr, Qt::red);
  installThemedScrollBars(nullptr);
  markMuted(nullptr);
}

}  // namespace
}  // namespace velto::gui
