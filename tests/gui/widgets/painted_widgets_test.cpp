// The toggle switch, the themed scroll bar and the signal bars: their signals and states, and
// their painting read at a few pixels of the widget rendered into a transparent image.
#include <QApplication>
#include <QImage>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>

#include "gui/widgets/signal_bars.h"
#include "gui/widgets/theme_palette.h"
#include "gui/widgets/themed_scroll_bar.h"
#include "gui/widgets/toggle_switch.h"
#include "gui/widgets/widget_helpers.h"

namespace velto::gui {
namespace {

// Antialiased edges of the small bars blend a little.
bool near(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) <= 4 && std::abs(a.green() - b.green()) <= 4 &&
         std::abs(a.blue() - b.blue()) <= 4 && std::abs(a.alpha() - b.alpha()) <= 4;
}

QImage render(QWidget& w) {
  QImage image(w.size(), QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  w.render(&image, {}, {}, QWidget::DrawChildren);
  return image;
}

TEST(ToggleSwitch, AsksAndNeverChangesItself) {
  ToggleSwitch toggle;
  EXPECT_EQ(toggle.size(), QSize(46, 26));
  EXPECT_EQ(toggle.sizeHint(), QSize(46, 26));
  EXPECT_EQ(toggle.focusPolicy(), Qt::TabFocus);
  QSignalSpy requested(&toggle, &ToggleSwitch::toggleRequested);
  QSignalSpy toggled(&toggle, &QCheckBox::toggled);

  QTest::mouseClick(&toggle, Qt::LeftButton, {}, QPoint(2, 2));  // a corner still hits
  ASSERT_EQ(requested.count(), 1);
  EXPECT_TRUE(requested.at(0).at(0).toBool());
  EXPECT_FALSE(toggle.isChecked());

  toggle.setFocus();
  QTest::keyClick(&toggle, Qt::Key_Space);
  ASSERT_EQ(requested.count(), 2);
  EXPECT_TRUE(requested.at(1).at(0).toBool());
  EXPECT_FALSE(toggle.isChecked());
  EXPECT_EQ(toggled.count(), 0);

  {
    QSignalBlocker block(toggle);
    toggle.setChecked(true);  // the owner, after the daemon's answer
  }
  toggle.click();
  ASSERT_EQ(requested.count(), 3);
  EXPECT_FALSE(requested.at(2).at(0).toBool());
  EXPECT_TRUE(toggle.isChecked());
  EXPECT_EQ(toggled.count(), 0);
}

TEST(ToggleSwitch, Painting) {
  const ThemePalette theme = themePalette(ColorScheme::Light);
  // The track away from the thumb, and the thumb's centre (left end: x 13).
  const QPoint leftThumb(13, 13), rightThumb(33, 13), leftTrack(4, 13), rightTrack(42, 13);
  {
    ToggleSwitch plain;  // no properties: the palette
    QPalette p = plain.palette();
    p.setColor(QPalette::Mid, QColor("#102030"));
    p.setColor(QPalette::Highlight, QColor("#405060"));
    p.setColor(QPalette::Base, QColor("#708090"));
    plain.setPalette(p);
    plain.setProperty("veltoSwitchUncheckedTrack", QColor());  // invalid: falls back too
    QImage image = render(plain);
    EXPECT_EQ(image.pixelColor(rightTrack).name(), "#102030");
    EXPECT_EQ(image.pixelColor(leftThumb).name(), "#708090");
    plain.setChecked(true);
    image = render(plain);
    EXPECT_EQ(image.pixelColor(leftTrack).name(), "#405060");
    EXPECT_EQ(image.pixelColor(rightThumb).name(), "#708090");
  }
  QWidget host;
  auto* toggle = new ToggleSwitch(&host);
  applyToggleSwitchColors(&host, theme);
  toggle->setChecked(true);
  QImage image = render(*toggle);
  EXPECT_EQ(image.pixelColor(leftTrack).name(), QColor(theme.accent).name());
  EXPECT_EQ(image.pixelColor(rightThumb).name(), "#ffffff");

  toggle->setEnabled(false);
  image = render(*toggle);
  EXPECT_EQ(image.pixelColor(leftTrack).alpha(), 85);
  // The thumb at alpha 150 over the track at alpha 85.
  EXPECT_NEAR(image.pixelColor(rightThumb).alpha(), 150 + 85 * 105 / 255, 1);

  toggle->setEnabled(true);
  host.setLayoutDirection(Qt::RightToLeft);  // checked: the thumb at the left end
  image = render(*toggle);
  EXPECT_EQ(image.pixelColor(leftThumb).name(), "#ffffff");
  EXPECT_EQ(image.pixelColor(rightTrack).name(), QColor(theme.accent).name());
  toggle->setChecked(false);
  image = render(*toggle);
  EXPECT_EQ(image.pixelColor(rightThumb).name(), "#ffffff");
  EXPECT_EQ(image.pixelColor(leftTrack).name(), QColor(theme.surfaceBorder).name());
}

TEST(ThemedScrollBar, HandleColours) {
  ThemedScrollBar bar(Qt::Vertical);
  EXPECT_EQ(bar.sizeHint(), QSize(8, 100));
  EXPECT_EQ(ThemedScrollBar(Qt::Horizontal).sizeHint(), QSize(100, 8));
  EXPECT_TRUE(bar.testAttribute(Qt::WA_Hover));
  EXPECT_FALSE(bar.testAttribute(Qt::WA_OpaquePaintEvent));
  bar.setRange(0, 100);
  bar.setPageStep(50);
  bar.resize(16, 200);
  QPalette p = bar.palette();
  p.setColor(QPalette::PlaceholderText, QColor("#aa0000"));
  p.setColor(QPalette::Text, QColor("#00aa00"));
  bar.setPalette(p);

  QStyleOptionSlider option;
  option.initFrom(&bar);
  option.orientation = Qt::Vertical;
  option.minimum = 0;
  option.maximum = 100;
  option.pageStep = 50;
  option.sliderPosition = 0;
  const QRect handle =
      bar.style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, &bar);
  ASSERT_TRUE(handle.isValid());
  const QPoint middle = handle.center();

  EXPECT_EQ(render(bar).pixelColor(middle).name(), "#aa0000");  // before setColors: at rest
  bar.setSliderDown(true);
  EXPECT_EQ(render(bar).pixelColor(middle).name(), "#00aa00");  // pressed
  bar.setSliderDown(false);
  bar.setAttribute(Qt::WA_UnderMouse, true);  // what a hover enter leaves
  EXPECT_EQ(render(bar).pixelColor(middle).name(), "#00aa00");
  bar.setColors(QColor("#111111"), QColor("#222222"));
  EXPECT_EQ(render(bar).pixelColor(middle).name(), "#222222");
  bar.setAttribute(Qt::WA_UnderMouse, false);
  EXPECT_EQ(render(bar).pixelColor(middle).name(), "#111111");
  EXPECT_EQ(render(bar).pixelColor(middle.x(), handle.bottom() + 20).alpha(), 0);  // no groove
}

TEST(SignalBars, Levels) {
  VeltoSignalBars::Widget bars;
  EXPECT_EQ(bars.size(), QSize(18, 14));
  EXPECT_TRUE(bars.testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_EQ(bars.level(), -1);
  const QColor active("#04955A"), inactive("#5f6673");
  bars.setColors(active, inactive);
  struct Case {
    int set;
    int stored;
    int filled;  // bars in the active colour; -1: nothing painted
  };
  const Case cases[] = {{150, 100, 5}, {-7, -1, -1}, {0, 0, 0},     {1, 1, 1},
                        {20, 20, 1},   {21, 21, 2},  {100, 100, 5}, {61, 61, 4}};
  for (const Case& c : cases) {
    bars.setLevel(c.set);
    EXPECT_EQ(bars.level(), c.stored) << c.set;
    EXPECT_EQ(bars.property("veltoSignalLevel").toInt(), c.stored);
    const QImage image = render(bars);
    for (int i = 0; i < 5; ++i) {
      const QColor pixel = image.pixelColor(4 * i, 12);  // inside the bottom of bar i
      if (c.filled < 0) {
        EXPECT_EQ(pixel.alpha(), 0) << c.set << " bar " << i;
      } else if (i < c.filled) {
        EXPECT_TRUE(near(pixel, active)) << c.set << " bar " << i;
      } else {
        EXPECT_NEAR(pixel.alpha(), 89, 4) << c.set << " bar " << i;  // alpha 0.35
      }
    }
  }
  // The tallest bar takes the full height; the smallest is 3 px.
  bars.setLevel(100);
  const QImage full = render(bars);
  EXPECT_GT(full.pixelColor(16, 1).alpha(), 200);
  EXPECT_EQ(full.pixelColor(0, 9).alpha(), 0);
  EXPECT_GT(full.pixelColor(0, 12).alpha(), 200);
  EXPECT_EQ(VeltoSignalBars::filledBars(40), 2);
  EXPECT_EQ(VeltoSignalBars::filledBars(41), 3);

  // Right to left the smallest bar is at the right edge.
  bars.setLayoutDirection(Qt::RightToLeft);
  const QImage mirrored = render(bars);
  EXPECT_GT(mirrored.pixelColor(16, 12).alpha(), 200);
  EXPECT_EQ(mirrored.pixelColor(16, 9).alpha(), 0);
  EXPECT_GT(mirrored.pixelColor(1, 1).alpha(), 200);

  // An invalid colour paints nothing.
  VeltoSignalBars::Widget uncoloured;
  uncoloured.setLevel(50);
  const QImage none = render(uncoloured);
  EXPECT_EQ(none.pixelColor(0, 13).alpha(), 0);
  VeltoSignalBars::paint(nullptr, QRect(0, 0, 18, 14), 50, active, inactive, Qt::LeftToRight);
}

}  // namespace
}  // namespace velto::gui
