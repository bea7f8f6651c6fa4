/*
 * Builds the pieces that the pages assemble themselves from, and adds two small helpers for check
 * state and key text. The menu button and the card come back without a parent, so a caller has to
 * place them in a layout or under a widget to give them an owner. The scroll column instead
 * attaches itself to the layout it is given and hands back the inner layout for the cards.
 */
#include "gui/pages/page_widgets.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

#include "gui/widgets/chevron_label.h"
#include "gui/widgets/widget_helpers.h"

namespace velto::gui {

QPushButton* createMenuButton(const QString& objectName, int minimumHeight) {
  auto* button = new QPushButton;
  button->setObjectName(objectName);
  button->setMinimumHeight(minimumHeight);
  auto* chevron = new ChevronLabel(nullptr, 0);
  chevron->setObjectName(QStringLiteral("VeltoModeMenuChevron"));
  // Without this a press on the chevron would land on the label instead of the button beneath it.
  chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* layout = new QHBoxLayout(button);
  layout->setContentsMargins(8, 0, 8, 0);
  layout->setSpacing(0);
  layout->addStretch(1);
  layout->addWidget(chevron, 0, Qt::AlignVCenter);
  return button;
}

QFrame* createPageCard(const QString& objectName, const QString& title, QVBoxLayout** out) {
  auto* card = new QFrame;
  card->setObjectName(objectName);
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(22, 18, 22, 18);
  layout->setSpacing(10);
  layout->addWidget(createCardTitleLabel(title));
  *out = layout;
  return card;
}

QVBoxLayout* addPageScrollColumn(QVBoxLayout* page, const QString& prefix, QScrollArea** area) {
  auto* scroll = new QScrollArea;
  scroll->setObjectName(prefix + QStringLiteral("ScrollArea"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  installThemedScrollBars(scroll);
  auto* content = new QWidget;
  content->setObjectName(prefix + QStringLiteral("ScrollContent"));
  auto* cards = new QVBoxLayout(content);
  cards->setContentsMargins(0, 0, 0, 0);
  cards->setSpacing(12);
  setScrollTrailingGap(content, 8);
  scroll->setWidget(content);
  page->addWidget(scroll, 1);
  *area = scroll;
  return cards;
}

// Lifting the exclusivity also means that checking one button here does not uncheck its siblings,
// so a render has to give each button of the group its own state. A button already in the wanted
// state returns early and its group is left alone.
void setButtonChecked(QAbstractButton* button, bool checked) {
  if (button == nullptr || button->isChecked() == checked) return;
  QButtonGroup* group = button->group();
  const bool exclusive = group != nullptr && group->exclusive();
  if (exclusive) group->setExclusive(false);
  button->setChecked(checked);
  if (exclusive) group->setExclusive(true);
}

bool keyHasPrintableText(const QKeyEvent* event) {
  const QString text = event->text();
  return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isPrint(); });
}

}  // namespace velto::gui
