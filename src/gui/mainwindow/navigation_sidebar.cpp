/*
 * Shows a column of five checkable buttons, four at the top and Account pushed to the bottom by a
 * stretch, and turns clicks into page numbers sent through pageRequested. A button's position in
 * the list must equal its page number, because the lookups and setCurrentIndex go by position; the
 * constructor ensures this by adding 0 to 4 in order. A click only requests a page, and the owner
 * answers with setCurrentIndex. Buttons have no icon until applyTheme runs.
 */
#include "gui/mainwindow/navigation_sidebar.h"

#include <QCoreApplication>
#include <QIcon>
#include <QToolButton>
#include <QVBoxLayout>

#include "gui/widgets/on_demand_icons.h"
#include "gui/widgets/theme_palette.h"
#include "gui/widgets/widget_helpers.h"

namespace velto::gui {
namespace {

QString sidebarText(const char* text) {
  return QCoreApplication::translate("NavigationSidebar", text);
}

}  // namespace

NavigationSidebar::NavigationSidebar(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("VeltoSidebar"));
  setMinimumWidth(92);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  // The layout must be installed before the first addPageButton call, which fetches it from the
  // widget and casts it.
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 8, 0, 8);
  layout->setSpacing(0);
  addPageButton(QStringLiteral("VeltoSidebarVPN"), sidebarText("VPN"),
                QStringLiteral(":/icons/vpn.svg"), 0);
  addPageButton(QStringLiteral("VeltoSidebarLocations"), sidebarText("Locations"),
                QStringLiteral(":/icons/locations.svg"), 1);
  addPageButton(QStringLiteral("VeltoSidebarMode"), sidebarText("Mode"),
                QStringLiteral(":/icons/mode.svg"), 2);
  addPageButton(QStringLiteral("VeltoSidebarSettings"), sidebarText("Settings"),
                QStringLiteral(":/icons/settings.svg"), 3);
  layout->addStretch(1);
  addPageButton(QStringLiteral("VeltoSidebarAccount"), sidebarText("Account"),
                QStringLiteral(":/icons/account.svg"), 4);
}

void NavigationSidebar::addPageButton(const QString& objectName, const QString& text,
                                      const QString& iconPath, int index) {
  auto* button = new QToolButton(this);
  button->setText(text);
  button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  button->setIconSize(QSize(24, 24));
  button->setMinimumHeight(72);
  button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  button->setFocusPolicy(Qt::StrongFocus);
  button->setAutoRaise(false);
  button->setCheckable(true);
  button->setProperty("veltoSidebarIcon", iconPath);
  button->setAccessibleName(text);
  button->setObjectName(objectName);
  // Qt toggles a checkable button before clicked is emitted, so clicking the current page's button
  // unchecks it until setCurrentIndex runs again.
  connect(button, &QToolButton::clicked, this, [this, index] { emit pageRequested(index); });
  static_cast<QVBoxLayout*>(layout())->addWidget(button, 0);
  buttons_.append(button);
}

// Sets all buttons, since they are not in an exclusive group; an index outside the list leaves
// none checked. Focus is taken from an unchecked button so that it does not stay marked beside the
// current one.
void NavigationSidebar::setCurrentIndex(int index) {
  for (int i = 0; i < buttons_.size(); ++i) {
    QToolButton* button = buttons_[i];
    button->setChecked(i == index);
    if (!button->isChecked() && button->hasFocus()) button->clearFocus();
  }
}

QString NavigationSidebar::pageTitle(int index) const {
  return index >= 0 && index < buttons_.size() ? buttons_[index]->text() : QString();
}

QToolButton* NavigationSidebar::button(int index) const {
  return index >= 0 && index < buttons_.size() ? buttons_[index] : nullptr;
}

void NavigationSidebar::applyTheme(const ThemePalette& palette) {
  for (QToolButton* button : buttons_) {
    // The path is kept on the button so that its icon can be tinted anew for each palette.
    const QString path = button->property("veltoSidebarIcon").toString();
    if (!path.isEmpty()) button->setIcon(sidebarIcon(path, palette));
  }
}

// On is the checked button: it keeps the selected color under the mouse too, while an unchecked
// one changes from muted to primary.
QIcon sidebarIcon(const QString& path, const ThemePalette& palette) {
  // Drawn when a button first paints, at its screen's ratio only.
  return tintedSvgIconOnDemand(path, QSize(24, 24),
                               {{QIcon::Normal, QIcon::Off, QColor(palette.textMuted)},
                                {QIcon::Normal, QIcon::On, QColor(palette.sidebarSelectedText)},
                                {QIcon::Active, QIcon::Off, QColor(palette.textPrimary)},
                                {QIcon::Active, QIcon::On, QColor(palette.sidebarSelectedText)},
                                {QIcon::Disabled, QIcon::Off, QColor(palette.disabledText)},
                                {QIcon::Disabled, QIcon::On, QColor(palette.disabledText)}});
}

}  // namespace velto::gui
