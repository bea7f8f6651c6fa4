// One clickable summary card of the VPN page: a value line, a detail (or title) line and a
// chevron. A card with a title (kill switch, local network) shows the title above the value; one
// without hides its detail line while it has no parts but keeps the height of two lines.
#pragma once

#include <QHBoxLayout>
#include <QStringList>

#include "gui/widgets/elided_label.h"
#include "gui/widgets/nav_card.h"

namespace velto::gui {

class VpnSummaryCard : public VeltoNavCard {
 public:
  VpnSummaryCard(const QString& objectName, const QString& valueObjectName,
                 const QString& detailObjectName, const QString& title);

  void setContent(const QString& value, const QStringList& parts);
  void refreshDetail();

  QHBoxLayout* rowLayout() const { return rowLayout_; }
  ElidedLabel* valueLabel() const { return valueLabel_; }
  ElidedLabel* detailLabel() const { return detailLabel_; }
  QStringList detailParts() const { return detailParts_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  QSize withTwoLineHeight(QSize size) const;

  QHBoxLayout* rowLayout_;
  ElidedLabel* valueLabel_;
  ElidedLabel* detailLabel_;
  QStringList detailParts_;
};

}  // namespace velto::gui
