// The countdown that keeps the user from refreshing the node list too often.
#include "gui/appstate/app_state.h"

namespace velto::gui {

// Negative input counts as 0, which ends the countdown.
void AppState::startNodesRefreshCooldown(int seconds) {
  const int value = seconds > 0 ? seconds : 0;
  if (value != cooldownSeconds_) {
    cooldownSeconds_ = value;
    if (value > 0) {
      cooldownTimer_->start();
    } else {
      cooldownTimer_->stop();
    }
    emit nodesRefreshCooldownChanged(value);
    return;
  }
  // With an unchanged value the timer is only brought in line with it, and no signal is sent.
  if (value == 0 && cooldownTimer_->isActive()) cooldownTimer_->stop();
  if (value > 0 && !cooldownTimer_->isActive()) cooldownTimer_->start();
}

void AppState::tickNodesRefreshCooldown() {
  if (cooldownSeconds_ <= 0) {
    cooldownTimer_->stop();
    return;
  }
  --cooldownSeconds_;
  // The timer stops before the signal for 0, so a listener that starts a new countdown from its
  // slot does not have it stopped again here.
  if (cooldownSeconds_ == 0) cooldownTimer_->stop();
  emit nodesRefreshCooldownChanged(cooldownSeconds_);
}

}  // namespace velto::gui
