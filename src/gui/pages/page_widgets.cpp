#include "gui/pages/page_widgets.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPushButton>

#include "gui/widgets/chevron_label.h"

namespace velto::gui {

QPushButton* createMenuButton(const QString& objectName, int minimumHeight) {
  auto* button = new QPushButton;
  button->setObjectName(objectName);
  button->setMinimumHeight(minimumHeight);
  auto* chevron = new ChevronLabel(nullptr, 0);
  chevron->setObjectName(QStringLiteral("VeltoModeMenuChevron"));
  chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* layout = new QHBoxLayout(button);
  layout->setContentsMargins(8, 0, 8, 0);
  layout->setSpacing(0);
  layout->addStretch(1);
  layout->addWidget(chevron, 0, Qt::AlignVCenter);
  return button;
}

void setButtonChecked(QAbstractButton* button, bool checked) {
  if (button == nullptr || button->isChecked() == checked) return;
  QButtonGroup* group = button->group();
  const bool exclusive = group != nullptr && group->exclusive();
  if (exclusive) group->setExclusive(false);
  button->setChecked(checked);
  if (exclusive) group->setExclusive(true);
}

}  // namespace velto::gui
