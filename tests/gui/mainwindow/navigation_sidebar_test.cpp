// The navigation sidebar: clicks reported, the current page shown, focus released by an
// unchecked button, titles, the icons re-tinted on a theme change at every pixel ratio, and the
// checked button's fill from the style sheet.
#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "gui/mainwindow/navigation_sidebar.h"
#include "gui/widgets/theme_palette.h"

namespace velto::gui {
namespace {

// Builds a real sidebar in each test and checks it through its public calls, its buttons and its
// painted pixels. Buttons and titles share one index, 0 to 4, which is also what a click sends
// out. A click only reports that index; the checks are settled by the setCurrentIndex call that
// follows. Colours come from two separate routes: applyTheme gives the icons theirs, while the
// button fill needs the style sheet set on the widget.
TEST(NavigationSidebar, Structure) {
  NavigationSidebar sidebar;
  EXPECT_EQ(sidebar.objectName(), "VeltoSidebar");
  EXPECT_EQ(sidebar.minimumWidth(), 92);
  const char* names[] = {"VeltoSidebarVPN", "VeltoSidebarLocations", "VeltoSidebarMode",
                         "VeltoSidebarSettings", "VeltoSidebarAccount"};
  const char* titles[] = {"VPN", "Locations", "Mode", "Settings", "Account"};
  const char* icons[] = {":/icons/vpn.svg", ":/icons/locations.svg", ":/icons/mode.svg",
                         ":/icons/settings.svg", ":/icons/account.svg"};
  for (int i = 0; i < 5; ++i) {
    QToolButton* b = sidebar.button(i);
    // Stops the test here on null, since the lines below dereference the button.
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->objectName(), names[i]);
    EXPECT_EQ(sidebar.pageTitle(i), titles[i]);
    EXPECT_EQ(b->accessibleName(), titles[i]);
    EXPECT_EQ(b->property("veltoSidebarIcon").toString(), icons[i]);
    EXPECT_TRUE(b->isCheckable());
    EXPECT_EQ(b->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
    EXPECT_TRUE(b->icon().isNull());  // until the first theme
  }
  // An index just past either end is valid input and gives an empty title.
  EXPECT_EQ(sidebar.pageTitle(5), "");
  EXPECT_EQ(sidebar.pageTitle(-1), "");
  EXPECT_EQ(sidebar.button(5), nullptr);
  // Account is pinned to the bottom.
  sidebar.resize(92, 600);
  // Showing the widget runs its layout, so the y positions read next are settled. The 200 pixel
  // gap shows that spare height lies between the last two buttons, as consecutive ones would sit
  // closer.
  sidebar.show();
  EXPECT_GT(sidebar.button(4)->y(), sidebar.button(3)->y() + 200);
}

TEST(NavigationSidebar, ReportsClicksAndShowsTheCurrentPage) {
  NavigationSidebar sidebar;
  QSignalSpy requested(&sidebar, &NavigationSidebar::pageRequested);
  sidebar.setCurrentIndex(0);
  // Clicking the page already shown reports it; the window's setCurrentIndex checks it again.
  sidebar.button(0)->click();
  ASSERT_EQ(requested.count(), 1);
  EXPECT_EQ(requested.at(0).at(0).toInt(), 0);
  // The click toggled the checkable button off, so the owner must call setCurrentIndex even when
  // the page does not change.
  EXPECT_FALSE(sidebar.button(0)->isChecked());
  sidebar.setCurrentIndex(0);
  EXPECT_TRUE(sidebar.button(0)->isChecked());

  // Another page's button reports its index; only setCurrentIndex settles the checks.
  sidebar.button(3)->click();
  // The spy keeps every emission: entry 0 is the earlier click on button 0, entry 1 is this one.
  EXPECT_EQ(requested.at(1).at(0).toInt(), 3);
  sidebar.setCurrentIndex(3);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sidebar.button(i)->isChecked(), i == 3) << i;

  // An index without a button leaves nothing checked, rather than keeping button 3.
  sidebar.setCurrentIndex(7);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(sidebar.button(i)->isChecked()) << i;
}

TEST(NavigationSidebar, UncheckedButtonLosesTheFocus) {
  NavigationSidebar sidebar;
  sidebar.show();
  sidebar.activateWindow();
  // hasFocus is true only in the active window, so the focus checks must wait for activation.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&sidebar));
  sidebar.setCurrentIndex(2);
  sidebar.button(2)->setFocus();
  ASSERT_TRUE(sidebar.button(2)->hasFocus());
  sidebar.setCurrentIndex(0);
  EXPECT_FALSE(sidebar.button(2)->hasFocus());
  EXPECT_FALSE(sidebar.button(2)->isChecked());
  EXPECT_TRUE(sidebar.button(0)->isChecked());
}

// An opaque pixel of an icon's pixmap at one ratio, mode and state.
QColor iconColour(const QIcon& icon, qreal ratio, QIcon::Mode mode, QIcon::State state) {
  const QImage image = icon.pixmap(QSize(24, 24), ratio, mode, state)
                           .toImage()
                           .convertToFormat(QImage::Format_ARGB32);
  // The image is measured in device pixels: ratio 3 must give 72 by 72, not 24 by 24 scaled up
  // later.
  EXPECT_EQ(image.size(), QSize(int(24 * ratio), int(24 * ratio)));
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      // Partly transparent edge pixels are skipped, because their stored colour can be off by
      // rounding.
      if (image.pixelColor(x, y).alpha() == 255) return image.pixelColor(x, y);
    }
  }
  // With no opaque pixel the colour is invalid, and its name reads as black.
  return {};
}

TEST(NavigationSidebar, IconsFollowTheTheme) {
  NavigationSidebar sidebar;
  sidebar.applyTheme(themePalette(ColorScheme::Light));
  // The second theme must replace the icons of the first; leftover light colours would fail the
  // comparisons with the dark palette.
  sidebar.applyTheme(themePalette(ColorScheme::Dark));
  const ThemePalette dark = themePalette(ColorScheme::Dark);
  struct Variant {
    QIcon::Mode mode;
    QIcon::State state;
    QString colour;
  };
  const Variant variants[] = {{QIcon::Normal, QIcon::Off, dark.textMuted},
                              {QIcon::Normal, QIcon::On, dark.sidebarSelectedText},
                              {QIcon::Active, QIcon::Off, dark.textPrimary},
                              {QIcon::Active, QIcon::On, dark.sidebarSelectedText},
                              {QIcon::Disabled, QIcon::Off, dark.disabledText},
                              {QIcon::Disabled, QIcon::On, dark.disabledText}};
  for (int i = 0; i < 5; ++i) {
    const QIcon icon = sidebar.button(i)->icon();
    for (qreal ratio : {1.0, 2.0, 3.0}) {
      for (const Variant& v : variants) {
        EXPECT_EQ(iconColour(icon, ratio, v.mode, v.state).name(), QColor(v.colour).name())
            << "button " << i << " ratio " << ratio << " mode " << v.mode << " state " << v.state;
      }
    }
  }
}

TEST(NavigationSidebar, CheckedButtonFill) {
  for (ColorScheme scheme : {ColorScheme::Light, ColorScheme::Dark}) {
    const ThemePalette p = themePalette(scheme);
    NavigationSidebar sidebar;
    sidebar.setStyleSheet(p.styleSheet(Qt::LeftToRight));
    sidebar.applyTheme(p);
    sidebar.resize(92, 500);
    sidebar.setCurrentIndex(1);
    // Grabbing also lays out a widget that was never shown, so the geometries are read only
    // afterwards.
    const QImage image = sidebar.grab().toImage();
    const QRect checked = sidebar.button(1)->geometry();
    const QRect unchecked = sidebar.button(2)->geometry();
    // Three pixels in from the corner lands on the fill, away from the centred icon and text.
    EXPECT_EQ(image.pixelColor(checked.left() + 3, checked.top() + 3).name(),
              QColor(p.sidebarSelectedBg).name());
    EXPECT_EQ(image.pixelColor(unchecked.left() + 3, unchecked.top() + 3).name(),
              QColor(p.sidebarBg).name());
  }
}

}  // namespace
}  // namespace velto::gui
