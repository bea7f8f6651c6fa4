/*
 * Builds sample windows from the widget kit and turns each into a pixmap, offered to the caller as
 * a table of named functions. Most samples create a themed root, fill its layout with widgets and
 * end in shoot(), which pushes the colours in, shows the root and grabs it. Dialogs go another
 * way: a timer queued before the modal call grabs and rejects the dialog from inside its event
 * loop. The samples keep no state between calls, but the dialog ones change the application's
 * layout direction for a while and put it back to left to right.
 */
#include "gallery.h"

#include <QApplication>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <memory>

#include "gui/mainwindow/navigation_sidebar.h"
#include "gui/modes/kill_switch_confirm.h"
#include "gui/widgets/chevron_label.h"
#include "gui/widgets/confirm_dialog.h"
#include "gui/widgets/elided_label.h"
#include "gui/widgets/flag_pixmap.h"
#include "gui/widgets/flow_layout.h"
#include "gui/widgets/notification_host.h"
#include "gui/widgets/picker_delegates.h"
#include "gui/widgets/signal_bars.h"
#include "gui/widgets/theme_palette.h"
#include "gui/widgets/toggle_switch.h"
#include "gui/widgets/traffic_widget.h"
#include "gui/widgets/widget_helpers.h"

namespace velto::gui {
namespace {

// A root as the main window themes itself: the palette, the style sheet, the direction, then
// the colours the custom widgets read.
std::unique_ptr<QWidget> themedRoot(const ThemePalette& p, Qt::LayoutDirection direction) {
  auto root = std::make_unique<QWidget>();
  root->setObjectName(QStringLiteral("VeltoWindowRoot"));
  root->setAttribute(Qt::WA_StyledBackground);
  // Set on the root alone, since children inherit it when they are added. The style sheet below is
  // generated for the same direction.
  root->setLayoutDirection(direction);
  root->setStyleSheet(p.styleSheet(direction));
  return root;
}

// Works on the tree as it stands, so it must be the last step of a sample: a widget added
// afterwards would miss its colours. The root is shown before adjustSize() so that the style
// sheet's fonts count in the size hint, and events are run before the grab so that the layout has
// settled.
QPixmap shoot(QWidget* root, const ThemePalette& p) {
  setPaletteRecursively(root, p.toQPalette());
  applyScrollBarColors(root, p);
  applyToggleSwitchColors(root, p);
  applyModeMenuChevronColors(root, p);
  // The bars are no meta-object class, so findChildren cannot tell them apart.
  for (QWidget* w : root->findChildren<QWidget*>()) {
    // isValid() asks whether the property exists, not what it holds, so a level of 0 or -1 still
    // counts. The cast below is unchecked, which makes this property the sole mark of the type: no
    // other kind of widget under the root may carry it.
    if (w->property("veltoSignalLevel").isValid()) {
      static_cast<VeltoSignalBars::Widget*>(w)->setColors(QColor(p.accent), QColor(p.textMuted));
    }
  }
  for (auto* sidebar : root->findChildren<NavigationSidebar*>()) sidebar->applyTheme(p);
  root->show();
  root->adjustSize();
  QApplication::processEvents();
  return root->grab();
}

// Returns a button without a parent; the layout it is added to hands it to the root. The text is
// read as UTF-8 because one label ends in an ellipsis character.
QWidget* primaryAction(const char* text, const char* role, const char* state, bool enabled) {
  auto* b = new QPushButton(QString::fromUtf8(text));
  b->setObjectName(QStringLiteral("VeltoVPNPrimaryAction"));
  b->setProperty("veltoPrimaryRole", role);
  // For an empty state the property is left unset instead of being set to "", so style rules that
  // test for its presence do not match. The first character is read, so state must not be null.
  if (*state) b->setProperty("veltoPrimaryState", state);
  b->setEnabled(enabled);
  return b;
}

QPixmap widgetsGallery(const ThemePalette& p, Qt::LayoutDirection direction) {
  auto root = themedRoot(p, direction);
  auto* grid = new QGridLayout(root.get());
  grid->setContentsMargins(16, 16, 16, 16);
  grid->setHorizontalSpacing(24);
  grid->setVerticalSpacing(10);

  // This column has no parent yet. Its widgets get the root as their parent only when the column
  // is added to the grid, which is why addLayout() has to follow.
  auto* left = new QVBoxLayout;
  left->addWidget(createStatusTitleLabel(QStringLiteral("Widget kit")));
  left->addWidget(createCardTitleLabel(QStringLiteral("Card title")));
  left->addWidget(createMutedWrappedLabel(
      QStringLiteral("A muted, wrapped label explains what the control below does.")));
  left->addWidget(createSelectableWrappedLabel(QStringLiteral("Selectable text 203.0.113.7")));
  QList<QPushButton*> segments = {createSegmentButton("VeltoGallerySegA", "Automatic"),
                                  createSegmentButton("VeltoGallerySegB", "VeltoVPN"),
                                  createSegmentButton("VeltoGallerySegC", "Proxy")};
  segments[1]->setChecked(true);
  left->addWidget(createSegmentedControl(QStringLiteral("Mode"), segments, 80));
  // The edge case of the control: a single segment, no label and a label width of 0, next to the
  // usual three segments with a label 80 wide.
  QList<QPushButton*> single = {createSegmentButton("VeltoGallerySegD", "Only")};
  single[0]->setChecked(true);
  left->addWidget(createSegmentedControl(QString(), single, 0));
  auto* field = new QLineEdit(QStringLiteral("1080"));
  alignLineEditLeading(field);
  left->addWidget(createFormRow(QStringLiteral("Port"), field,
                                {createPushButton("VeltoGalleryApply", "Apply")}, 80));
  auto* address = new QLineEdit(QStringLiteral("https://example.test/path"));
  // A URL reads left to right in the right-to-left shots too, unlike the port field above, which
  // follows the leading edge.
  forceLeftToRightLineEdit(address);
  left->addWidget(address);
  auto* off = new ToggleSwitch;
  auto* on = new ToggleSwitch;
  on->setChecked(true);
  auto* disabledOn = new ToggleSwitch;
  // Checked and disabled together, so that the picture shows how a switch that is on looks when it
  // cannot be used.
  disabledOn->setChecked(true);
  disabledOn->setEnabled(false);
  left->addWidget(createToggleRow(QStringLiteral("Show exit IP (off)"), off));
  left->addWidget(createToggleRow(QStringLiteral("Kill switch (on)"), on));
  left->addWidget(createToggleRow(QStringLiteral("Disabled (on)"), disabledOn));
  left->addStretch(1);
  grid->addLayout(left, 0, 0);

  auto* right = new QVBoxLayout;
  right->addWidget(primaryAction("Connect", "connect", "", true));
  right->addWidget(primaryAction("Disconnect", "disconnect", "", true));
  right->addWidget(primaryAction("Connecting\u2026", "connect", "pending", false));
  right->addWidget(primaryAction("Disabled", "disconnect", "", false));
  auto* plain = createPushButton("VeltoGalleryPlain", "Push button");
  auto* checked = createPushButton("VeltoGalleryChecked", "Checked button");
  // Must come before setChecked(), which does nothing on a button that is not checkable.
  checked->setCheckable(true);
  checked->setChecked(true);
  right->addWidget(plain);
  right->addWidget(checked);

  auto* indicators = new QHBoxLayout;
  // Covers the ends as well as the steps between: -1 lies below the scale, 0 is its bottom and 100
  // its top.
  for (int level : {-1, 0, 20, 40, 60, 80, 100}) {
    auto* bars = new VeltoSignalBars::Widget;
    bars->setLevel(level);
    indicators->addWidget(bars);
  }
  auto* chevronText = new ChevronLabel(nullptr, 0);
  auto* chevronPainted = new ChevronLabel(nullptr, 1);
  chevronPainted->setObjectName(QStringLiteral("VeltoModeMenuChevron"));
  indicators->addWidget(chevronText);
  indicators->addWidget(chevronPainted);
  // The last entry is no region code, so the picture also shows what flagPixmap() gives for an
  // unknown one.
  for (const char* code : {"de", "jp", "br", "not-a-code"}) {
    auto* flag = new QLabel;
    flag->setPixmap(flagPixmap(QString::fromLatin1(code)));
    indicators->addWidget(flag);
  }
  indicators->addStretch(1);
  right->addLayout(indicators);

  auto* elided = new ElidedLabel(
      QStringLiteral("An elided label that is much too long for the room it is given here"));
  // The cap is narrower than the text, which forces the label to elide.
  elided->setMaximumWidth(260);
  right->addWidget(elided);

  auto* pills = new QWidget;
  auto* flow = new FlowLayout(pills, 0, 6, 6);
  for (const char* pill : {"Tokyo", "Frankfurt am Main", "São Paulo", "New York", "Zürich",
                           "Singapore", "Trinidad & Tobago"}) {
    // QPushButton takes a single ampersand as a shortcut marker, so "Trinidad & Tobago" would lose
    // it without this step.
    auto* b = new QPushButton(mnemonicSafeText(QString::fromUtf8(pill)));
    flow->addWidget(b);
  }
  // Gives the pills a known least width to wrap in; their combined width is larger, so they fill
  // more than one line.
  pills->setMinimumWidth(320);
  right->addWidget(pills);

  auto* lists = new QHBoxLayout;
  auto* languages = new QListWidget;
  languages->setItemDelegate(new LanguagePickerItemDelegate(languages));
  for (auto [name, native, state] :
       {std::tuple{"Deutsch", "German", Qt::Checked}, std::tuple{"English", "", Qt::Unchecked},
        std::tuple{"\u0627\u0644\u0639\u0631\u0628\u064a\u0629", "Arabic", Qt::Unchecked}}) {
    // Passing the list to the constructor appends the item and makes the list its owner, so no
    // addItem() call is needed. The names go through UTF-8 because one is in Arabic script.
    auto* item = new QListWidgetItem(QString::fromUtf8(name), languages);
    item->setData(kLanguagePickerSecondaryRole, QString::fromUtf8(native));
    item->setCheckState(state);
  }
  auto* regions = new QListWidget;
  regions->setItemDelegate(new RegionPickerItemDelegate(regions));
  for (auto [name, state] : {std::pair{"Japan", Qt::Checked}, std::pair{"Brazil", Qt::Unchecked},
                             std::pair{"Germany", Qt::Checked}}) {
    (new QListWidgetItem(QString::fromLatin1(name), regions))->setCheckState(state);
  }
  for (QListWidget* list : {languages, regions}) {
    list->setFixedSize(220, 170);
    installThemedScrollBars(list);
    lists->addWidget(list);
  }
  right->addLayout(lists);

  auto* area = new QScrollArea;
  area->setObjectName(QStringLiteral("VeltoVPNScrollArea"));
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("VeltoVPNScrollContent"));
  auto* contentLayout = new QVBoxLayout(content);
  for (int i = 1; i <= 12; ++i) {
    contentLayout->addWidget(createMutedWrappedLabel(QStringLiteral("Scrolled row %1").arg(i)));
  }
  area->setWidget(content);
  // The content follows the viewport's width, so the wrapped labels break to fit instead of
  // causing a horizontal bar. Its height may still exceed the viewport.
  area->setWidgetResizable(true);
  installThemedScrollBars(area);
  setScrollTrailingGap(content, 12);
  // Twelve rows do not fit in 120 pixels, so the vertical scroll bar is in use in the picture.
  area->setFixedHeight(120);
  right->addWidget(area);
  right->addStretch(1);
  grid->addLayout(right, 0, 1);
  return shoot(root.get(), p);
}

// Lays one host per message kind in a column. The error text contains markup on purpose, so the
// picture shows how a message with tags in it is displayed.
QPixmap notifications(const ThemePalette& p, Qt::LayoutDirection direction) {
  auto root = themedRoot(p, direction);
  auto* column = new QVBoxLayout(root.get());
  column->setContentsMargins(16, 16, 16, 16);
  struct Kind {
    const char* kind;
    const char* text;
  };
  // The pointers do not own the hosts. The root does, through its layout, so they hold until the
  // function returns.
  std::vector<NotificationHost*> hosts;  // no meta-object class: findChildren cannot find them
  for (const Kind& k :
       {Kind{"info", "Refreshing the location list"}, Kind{"success", "Connected to Tokyo"},
        Kind{"warning", "The kill switch blocks traffic until you connect"},
        Kind{"error", "Could not connect: <b>node unreachable</b>"}}) {
    auto* host = new NotificationHost;
    host->showMessage(QString::fromLatin1(k.text), QString::fromLatin1(k.kind), 0);
    column->addWidget(host);
    hosts.push_back(host);
  }
  // Fitted as the main window does, once the style sheet's fonts apply.
  root->show();
  QApplication::processEvents();
  // The fitting comes before shoot(), whose adjustSize() then takes the fitted heights into the
  // root's size. Showing the root again there has no further effect.
  for (NotificationHost* host : hosts) host->fitToWidth(460);
  return shoot(root.get(), p);
}

// Places five copies side by side, each with another page current, from index 0 to 4. They need no
// theme call here because shoot() finds them by type.
QPixmap sidebars(const ThemePalette& p, Qt::LayoutDirection direction) {
  auto root = themedRoot(p, direction);
  auto* row = new QHBoxLayout(root.get());
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  for (int page = 0; page < 5; ++page) {
    auto* sidebar = new NavigationSidebar;
    sidebar->setCurrentIndex(page);
    sidebar->setFixedHeight(520);
    row->addWidget(sidebar);
  }
  return shoot(root.get(), p);
}

// The traffic panel live (full and compact, with a gap and an invalid sample), stale while
// connected, and disconnected, on a fixed clock one second after the newest sample.
QPixmap trafficGraphs(const ThemePalette& p, Qt::LayoutDirection direction) {
  auto root = themedRoot(p, direction);
  auto* column = new QVBoxLayout(root.get());
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(12);
  // A fixed UTC time, never the real clock, so the curves and their age are the same on each run
  // and in each time zone.
  const QDateTime sampledAt(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);
  TrafficInfo info;
  info.available = true;
  info.session = QStringLiteral("gallery");
  info.unit = QStringLiteral("payload");
  info.downloaded = 734003200;
  info.uploaded = 52428800;
  info.sampled_at = sampledAt;
  // s is a sample's age in seconds and counts down, so the samples are appended oldest first. Ages
  // 37 to 40 are skipped, which leaves neighbours at 41 and 36, five seconds apart. Of 61 steps,
  // 57 samples remain, and the one aged 20 seconds is marked invalid.
  for (int s = 60; s >= 0; --s) {
    if (s > 36 && s < 41) continue;  // a gap of five seconds breaks the lines
    const double wave = std::sin(s / 6.0);
    // The offsets are larger than the swings, so no rate goes below zero: the first value stays
    // within 50000 to 130000 and the second within 500000 to 2300000.
    info.samples.append({sampledAt.addSecs(-s), 90000 + 40000 * std::cos(s / 4.0),
                         1400000 + 900000 * wave, s != 20});
  }
  struct Panel {
    int width;
    int height;
    bool connected;
    qint64 ageMs;
  };
  // The same samples go to all four panels, and only size, connection and clock differ. An age of
  // 4000 sets the third panel's clock to 12:00:04, the others read 12:00:01.
  for (const Panel& panel : {Panel{560, 116, true, 1000}, Panel{420, 80, true, 1000},
                             Panel{560, 116, true, 4000}, Panel{560, 116, false, 1000}}) {
    const QDateTime now = sampledAt.addMSecs(panel.ageMs);
    // The time is captured by value because the widget still asks for it in shoot(), after this
    // loop variable is gone.
    auto* widget = new TrafficWidget(nullptr, [now] { return now; });
    widget->applyTheme(p);
    widget->setConnected(panel.connected);
    widget->setTraffic(info);
    widget->setFixedSize(panel.width, panel.height);
    column->addWidget(widget);
  }
  return shoot(root.get(), p);
}

QPixmap confirmDialog(const ThemePalette& p, Qt::LayoutDirection direction, bool three) {
  // The dialog gets no parent and so has no widget to inherit a direction from; it takes the
  // application's. This is global state, which is why it is set back to left to right before
  // returning.
  QApplication::setLayoutDirection(direction);
  QPixmap shot;
  // Queued before the dialog opens, because runConfirmDialog() does not return until the dialog is
  // closed. The timer fires in the dialog's own event loop. Capturing shot by reference works
  // since that loop runs while this function is still on the stack.
  QTimer::singleShot(0, [&shot] {
    QWidget* dialog = QApplication::activeModalWidget();
    if (dialog == nullptr) return;
    QApplication::processEvents();
    shot = dialog->grab();
    // Ends the modal loop so that runConfirmDialog() returns; its answer is ignored. The cast
    // relies on the active modal widget being a QDialog.
    static_cast<QDialog*>(dialog)->reject();
  });
  ConfirmDialogOptions o;
  o.windowTitle = QStringLiteral("Kill switch");
  o.title = QStringLiteral("Switch to automatic mode?");
  o.message = QStringLiteral("The kill switch needs automatic mode to protect every app.");
  // The flag switches three things together: the detail line, the third button and the destructive
  // style. With two buttons the texts are empty and the style is destructive; with three it is the
  // reverse.
  o.detail = three ? QStringLiteral("You can also keep the current mode for now.") : QString();
  o.acceptText = QStringLiteral("Switch");
  o.rejectText = QStringLiteral("Cancel");
  o.alternateText = three ? QStringLiteral("Keep mode") : QString();
  o.destructive = !three;
  runConfirmDialog(nullptr, p, o);
  QApplication::setLayoutDirection(Qt::LeftToRight);
  return shot;
}

// The kill-switch confirmations as their callers show them, grabbed once they are up.
QPixmap killSwitchConfirm(const ThemePalette& p, Qt::LayoutDirection direction,
                          const ConfirmDialogOptions& options) {
  // Follows the same sequence as confirmDialog(), with options made by the caller. They may be a
  // temporary, as in the table below: it lives until the call ends, and the call outlasts the
  // dialog.
  QApplication::setLayoutDirection(direction);
  QPixmap shot;
  QTimer::singleShot(0, [&shot] {
    QWidget* dialog = QApplication::activeModalWidget();
    if (dialog == nullptr) return;
    QApplication::processEvents();
    shot = dialog->grab();
    static_cast<QDialog*>(dialog)->reject();
  });
  runConfirmDialog(nullptr, p, options);
  QApplication::setLayoutDirection(Qt::LeftToRight);
  return shot;
}

// Marks both the runtime and its nested mode as valid, as each has a flag of its own. Fields not
// named here keep their defaults.
RuntimeInfo runtimeInMode(const QString& transport, const QString& policy) {
  RuntimeInfo runtime;
  runtime.valid = true;
  runtime.mode.valid = true;
  runtime.mode.transport = transport;
  runtime.mode.policy = policy;
  return runtime;
}

}  // namespace

// Functions with the right signature are entered directly, and the others are wrapped to fix their
// extra argument. The dialog options are made inside the lambdas, so they are built anew for each
// picture and not along with the table.
const std::vector<ThemedSurface>& themedSurfaces() {
  static const std::vector<ThemedSurface> all = {
      {"widget_gallery", widgetsGallery},
      {"notification_host", notifications},
      {"navigation_sidebar", sidebars},
      {"traffic_graph", trafficGraphs},
      {"confirm_dialog_two",
       [](const ThemePalette& p, Qt::LayoutDirection d) { return confirmDialog(p, d, false); }},
      {"confirm_dialog_three",
       [](const ThemePalette& p, Qt::LayoutDirection d) { return confirmDialog(p, d, true); }},
      {"kill_switch_needs_vpn_mode",
       [](const ThemePalette& p, Qt::LayoutDirection d) {
         return killSwitchConfirm(p, d, killSwitchNeedsVpnModeOptions());
       }},
      {"proxy_needs_kill_switch_off",
       [](const ThemePalette& p, Qt::LayoutDirection d) {
         return killSwitchConfirm(p, d, proxyNeedsKillSwitchOffOptions());
       }},
      {"turn_off_kill_switch",
       [](const ThemePalette& p, Qt::LayoutDirection d) {
         return killSwitchConfirm(p, d, turnOffKillSwitchOptions());
       }},
      {"enable_lockdown_split",
       [](const ThemePalette& p, Qt::LayoutDirection d) {
         // The lockdown prompt is drawn for two modes, here with a split policy and in the last
         // entry with automatic transport and an empty policy.
         return killSwitchConfirm(p, d, enableLockdownOptions(runtimeInMode("veltovpn", "split")));
       }},
      {"enable_lockdown",
       [](const ThemePalette& p, Qt::LayoutDirection d) {
         return killSwitchConfirm(p, d, enableLockdownOptions(runtimeInMode("auto", "")));
       }},
  };
  return all;
}

}  // namespace velto::gui
