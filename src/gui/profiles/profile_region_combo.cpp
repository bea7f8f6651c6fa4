#include "gui/profiles/profile_region_combo.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QStyleFactory>
#include <QStyleOptionComboBox>
#include <QStylePainter>

#include "gui/catalog/countries.h"
#include "gui/widgets/chevron_label.h"
#include "gui/widgets/widget_helpers.h"

namespace velto::gui {

ProfileRegionPopupStyle::ProfileRegionPopupStyle(QStyle* base) : QProxyStyle(base) {}

QRect ProfileRegionPopupStyle::subControlRect(ComplexControl control,
                                              const QStyleOptionComplex* option,
                                              SubControl subControl,
                                              const QWidget* widget) const {
  if (control == CC_ComboBox && subControl == SC_ComboBoxListBoxPopup && option) {
    return option->rect;
  }
  return QProxyStyle::subControlRect(control, option, subControl, widget);
}

ProfileRegionComboBox::ProfileRegionComboBox(const QString& region, QWidget* parent)
    : QComboBox(parent) {
  // Built on a style of its own (by the application style's name), owned by the box.
  QStyle* base = QStyleFactory::create(QApplication::style()->name());
  auto* style = new ProfileRegionPopupStyle(base);
  style->setParent(this);
  setStyle(style);

  auto* chevronRow = new QHBoxLayout(this);
  chevronRow->setContentsMargins(8, 0, 8, 0);
  chevronRow->addStretch(1);
  auto* chevron = new ChevronLabel(this, 1);
  chevron->setObjectName("VeltoModeMenuChevron");
  chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
  chevronRow->addWidget(chevron, 0, Qt::AlignVCenter);

  setMaxVisibleItems(8);
  view()->setMouseTracking(true);
  installThemedScrollBars(view());

  addItem(QCoreApplication::translate("ProfilesPane", "Not specified"), QString());
  for (const CountryEntry& entry : countryList()) addItem(countryLabel(entry), entry.code);
  const QString code = normalizeCountryCode(region);
  if (!code.isEmpty()) {
    int index = findData(code, Qt::UserRole, Qt::MatchExactly);
    if (index < 0) {
      addItem(code.toUpper(), code);
      index = count() - 1;
    }
    setCurrentIndex(index);
  }
}

void ProfileRegionComboBox::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.setPen(palette().color(QPalette::Text));
  QStyleOptionComboBox option;
  initStyleOption(&option);
  option.subControls &= ~QStyle::SC_ComboBoxArrow;  // the chevron label stands for it
  painter.drawComplexControl(QStyle::CC_ComboBox, option);
  painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

}  // namespace velto::gui
