// The notification host: showing, kinds, timeouts, dismissal, fitting to a width, and outside
// text shown as it is written.
#include <QHBoxLayout>
#include <QLabel>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include "gui/widgets/notification_host.h"

namespace velto::gui {
namespace {

TEST(NotificationHost, ShowsKindsAndTexts) {
  QWidget window;
  NotificationHost host(&window);
  EXPECT_EQ(host.objectName(), "VeltoNotificationHost");
  EXPECT_EQ(host.property("veltoNotificationKind").toString(), "info");
  EXPECT_TRUE(host.isHidden());
  EXPECT_EQ(host.closeButton()->text(), QString::fromUtf8("\u00d7"));
  EXPECT_EQ(host.closeButton()->accessibleName(), "Dismiss notification");
  EXPECT_EQ(host.closeButton()->toolTip(), "Dismiss notification");

  struct Case {
    const char* kind;
    const char* shown;
    const char* icon;
  };
  const Case cases[] = {{" Warning ", "warning", "!"}, {"SUCCESS", "success", "\u2713"},
                        {"error", "error", "\u2715"},  {"info", "info", ""},
                        {"notice", "info", ""},        {"", "info", ""}};
  for (const Case& c : cases) {
    host.showMessage("  Connected to Tokyo  ", c.kind, 0);
    EXPECT_EQ(host.property("veltoNotificationKind").toString(), c.shown) << c.kind;
    EXPECT_EQ(host.iconLabel()->text(), QString::fromUtf8(c.icon)) << c.kind;
    EXPECT_EQ(host.iconLabel()->isVisibleTo(&host), *c.icon != '\0') << c.kind;
    EXPECT_EQ(host.messageLabel()->text(), "Connected to Tokyo");
    EXPECT_EQ(host.accessibleName(), "Notification: Connected to Tokyo");
    EXPECT_FALSE(host.isHidden());
  }

  // Blank messages change nothing, whatever the kind and timeout.
  host.showMessage("   ", "error", 5000);
  EXPECT_EQ(host.messageLabel()->text(), "Connected to Tokyo");
  EXPECT_EQ(host.property("veltoNotificationKind").toString(), "info");
  EXPECT_FALSE(host.dismissTimer()->isActive());

  // Outside text is shown with its tags, never read as markup.
  host.showMessage("<b>x</b> <img src=\"/etc/passwd\">", "error", 0);
  EXPECT_EQ(host.messageLabel()->textFormat(), Qt::PlainText);
  EXPECT_EQ(host.messageLabel()->text(), "<b>x</b> <img src=\"/etc/passwd\">");
  EXPECT_EQ(host.accessibleName(), "Notification: <b>x</b> <img src=\"/etc/passwd\">");
}

// The style sheet's colours follow the kind at every message, the kind the host starts with, a
// change and a repeat alike.
TEST(NotificationHost, StyleSheetColoursFollowTheKind) {
  QWidget window;
  window.setStyleSheet(
      "QLabel#VeltoNotificationIcon { color: #0000ff; }"
      "QFrame#VeltoNotificationHost[veltoNotificationKind=\"error\"] QLabel#VeltoNotificationIcon"
      " { color: #ff0000; }"
      "QFrame#VeltoNotificationHost[veltoNotificationKind=\"success\"] QLabel#VeltoNotificationIcon"
      " { color: #00ff00; }");
  NotificationHost host(&window);
  window.show();
  struct Case {
    const char* kind;
    QColor want;
  };
  const Case cases[] = {{"info", QColor(0, 0, 255)},   {"error", QColor(255, 0, 0)},
                        {"error", QColor(255, 0, 0)},  {"success", QColor(0, 255, 0)},
                        {"notice", QColor(0, 0, 255)}, {"ERROR", QColor(255, 0, 0)}};
  for (const Case& c : cases) {
    host.showMessage("Connected", c.kind, 0);
    host.iconLabel()->ensurePolished();
    EXPECT_EQ(host.iconLabel()->palette().color(QPalette::WindowText), c.want) << c.kind;
  }
}

TEST(NotificationHost, TimeoutsAndDismissal) {
  QWidget window;
  NotificationHost host(&window);
  host.showMessage("Could not connect", "error", 5000);
  EXPECT_TRUE(host.dismissTimer()->isActive());
  EXPECT_EQ(host.dismissTimer()->interval(), 5000);
  EXPECT_TRUE(host.dismissTimer()->isSingleShot());
  // A later message without timeout stays until dismissed or replaced.
  host.showMessage("Updating", "info", 0);
  EXPECT_FALSE(host.dismissTimer()->isActive());
  host.showMessage("Again", "info", -3);
  EXPECT_FALSE(host.dismissTimer()->isActive());

  host.showMessage("Saved", "success", 1);  // the timer's own timeout hides it
  EXPECT_TRUE(QTest::qWaitFor([&] { return host.isHidden(); }));

  host.showMessage("Saved", "success", 5000);
  host.closeButton()->click();
  EXPECT_TRUE(host.isHidden());
  EXPECT_FALSE(host.dismissTimer()->isActive());  // so it cannot hide a newer message
}

TEST(NotificationHost, FitsToAWidth) {
  QWidget window;
  window.resize(800, 300);
  NotificationHost host(&window);
  host.showMessage("A message that is long enough to wrap inside a narrow host", "warning", 0);
  auto* layout = static_cast<QHBoxLayout*>(host.layout());

  const int natural = host.fitToWidth(5000);
  EXPECT_GT(natural, 1);
  EXPECT_EQ(host.width(), natural);
  EXPECT_EQ(host.minimumWidth(), natural);
  EXPECT_EQ(host.maximumWidth(), natural);
  EXPECT_FALSE(host.messageLabel()->wordWrap());
  EXPECT_EQ(layout->itemAt(0)->alignment(), Qt::AlignVCenter);
  EXPECT_EQ(host.messageLabel()->alignment(), Qt::AlignLeft | Qt::AlignVCenter);
  EXPECT_EQ(layout->itemAt(2)->alignment(), Qt::AlignTop);

  EXPECT_EQ(host.fitToWidth(natural / 2), natural / 2);
  EXPECT_TRUE(host.messageLabel()->wordWrap());
  EXPECT_EQ(host.width(), natural / 2);
  EXPECT_EQ(layout->itemAt(0)->alignment(), Qt::AlignTop);  // the icon moves to the top
  EXPECT_EQ(layout->itemAt(1)->alignment(), Qt::AlignTop);
  EXPECT_EQ(host.messageLabel()->alignment(), Qt::AlignLeft | Qt::AlignTop);
  EXPECT_GT(layout->heightForWidth(natural / 2), layout->heightForWidth(natural));

  EXPECT_EQ(host.fitToWidth(-10), 1);
  // Fitting again to a wide limit undoes the wrap.
  EXPECT_EQ(host.fitToWidth(5000), natural);
  EXPECT_FALSE(host.messageLabel()->wordWrap());
}

}  // namespace
}  // namespace velto::gui
