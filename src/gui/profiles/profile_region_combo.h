// The region chooser of the profile editor: "Not specified", then every country of the country
// table, and a profile's own region when the table does not know it (as its upper-cased code).
// Its arrow is the kit's painted chevron, and its popup opens over the box at the box's width.
#pragma once

#include <QComboBox>
#include <QProxyStyle>
#include <QString>

namespace velto::gui {

class ProfileRegionPopupStyle : public QProxyStyle {
 public:
  explicit ProfileRegionPopupStyle(QStyle* base);

  QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option,
                       SubControl subControl, const QWidget* widget) const override;
};

class ProfileRegionComboBox : public QComboBox {
 public:
  // Lists the regions and makes the profile's region (normalised) the current item.
  explicit ProfileRegionComboBox(const QString& region, QWidget* parent = nullptr);

  // The current item's lower-case code; empty for "Not specified".
  QString regionCode() const { return currentData().toString(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace velto::gui
