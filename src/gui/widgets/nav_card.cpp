/*
 * Takes both size hints from the installed layout, falling back to QPushButton's own when there is
 * none.
 */
#include "gui/widgets/nav_card.h"

#include <QLayout>

namespace velto::gui {

QSize VeltoNavCard::sizeHint() const {
  return layout() != nullptr ? layout()->sizeHint() : QPushButton::sizeHint();
}

QSize VeltoNavCard::minimumSizeHint() const {
  return layout() != nullptr ? layout()->minimumSize() : QPushButton::minimumSizeHint();
}

}  // namespace velto::gui
