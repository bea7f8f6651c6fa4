// The clickable card of the VPN page: a push button whose size follows the layout it holds.
#pragma once

#include <QPushButton>

namespace velto::gui {

class VeltoNavCard : public QPushButton {
 public:
  using QPushButton::QPushButton;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
};

}  // namespace velto::gui
