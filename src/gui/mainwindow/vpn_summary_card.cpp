#include "gui/mainwindow/vpn_summary_card.h"

#include <QEvent>
#include <QVBoxLayout>

#include "gui/widgets/chevron_label.h"
#include "gui/widgets/widget_helpers.h"

namespace velto::gui {

VpnSummaryCard::VpnSummaryCard(const QString& objectName, const QString& valueObjectName,
                               const QString& detailObjectName, const QString& title)
    : rowLayout_(new QHBoxLayout(this)),
      valueLabel_(new ElidedLabel(this)),
      detailLabel_(new ElidedLabel(this)) {
  setObjectName(objectName);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  rowLayout_->setContentsMargins(14, 12, 12, 12);
  rowLayout_->setSpacing(10);
  auto* column = new QVBoxLayout;
  column->setSpacing(4);
  valueLabel_->setObjectName(valueObjectName);
  valueLabel_->setProperty("veltoCardValue", "true");
  detailLabel_->setObjectName(detailObjectName);
  detailLabel_->setProperty("veltoCardDetail", "true");
  markMuted(detailLabel_);
  for (QLabel* label : {static_cast<QLabel*>(valueLabel_), static_cast<QLabel*>(detailLabel_)}) {
    label->setTextFormat(Qt::PlainText);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    alignLabelLeading(label);
  }
  if (title.isEmpty()) {
    column->addWidget(valueLabel_);
    column->addWidget(detailLabel_);
    detailLabel_->hide();
  } else {
    detailLabel_->setText(title);
    column->addWidget(detailLabel_);
    column->addWidget(valueLabel_);
  }
  rowLayout_->addLayout(column, 1);
  auto* chevron = new ChevronLabel(this, 0);
  chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
  rowLayout_->addWidget(chevron, 0, Qt::AlignVCenter);
}

void VpnSummaryCard::setContent(const QString& value, const QStringList& parts) {
  valueLabel_->setText(value);
  detailParts_ = parts;
  refreshDetail();
}

void VpnSummaryCard::refreshDetail() {
  detailLabel_->setText(joinDetailParts(detailParts_, layoutDirection()));
  detailLabel_->setVisible(!detailParts_.isEmpty());
}

QSize VpnSummaryCard::withTwoLineHeight(QSize size) const {
  if (!detailLabel_->isHidden()) return size;
  const QMargins m = rowLayout_->contentsMargins();
  const int twoLines = m.top() + m.bottom() + valueLabel_->minimumSizeHint().height() +
                       detailLabel_->minimumSizeHint().height() + 4;
  size.setHeight(qMax(size.height(), twoLines));
  return size;
}

QSize VpnSummaryCard::sizeHint() const { return withTwoLineHeight(VeltoNavCard::sizeHint()); }

QSize VpnSummaryCard::minimumSizeHint() const {
  return withTwoLineHeight(VeltoNavCard::minimumSizeHint());
}

void VpnSummaryCard::changeEvent(QEvent* event) {
  VeltoNavCard::changeEvent(event);
  if (event->type() == QEvent::LayoutDirectionChange && !detailParts_.isEmpty()) refreshDetail();
}

}  // namespace velto::gui
