// The VPN page's primary button: what a click does in each state, and the progress ring drawn
// over it while an operation is pending.
#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include "gui/catalog/node_in_use.h"
#include "gui/mainwindow/vpn_page.h"

namespace velto::gui {

PrimaryActionProgressOverlay::PrimaryActionProgressOverlay(QWidget* target)
    : QWidget(target), target_(target), animation_(new QVariantAnimation(this)) {
  setObjectName("VeltoVPNPrimaryActionProgress");
  // The overlay covers the whole target, so it must let the mouse through: a click during the
  // animation still reaches the button underneath and can cancel the operation.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  setAutoFillBackground(false);
  hide();
  animation_->setStartValue(0.0);
  animation_->setEndValue(1.0);
  animation_->setDuration(1200);
  animation_->setEasingCurve(QEasingCurve::OutCubic);
  connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    progress_ = value.toDouble();
    update();
  });
  // One run lasts 1.2 seconds and this restart turns it into a loop. setRunning clears running_
  // before it calls stop(), so no further run begins once the overlay is switched off.
  connect(animation_, &QVariantAnimation::finished, this, [this] {
    if (running_) animation_->start();
  });
  if (target_) {
    target_->installEventFilter(this);
    setGeometry(target_->rect());
  }
}

PrimaryActionProgressOverlay::~PrimaryActionProgressOverlay() {
  if (target_) target_->removeEventFilter(this);
}

bool PrimaryActionProgressOverlay::eventFilter(QObject* watched, QEvent* event) {
  if (watched == target_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
    setGeometry(target_->rect());
  }
  return QWidget::eventFilter(watched, event);
}

void PrimaryActionProgressOverlay::setRunning(bool running) {
  // A repeated call with the same state leaves the current run alone instead of jumping back to
  // its start.
  if (running == running_) return;
  running_ = running;
  if (running) {
    if (target_) setGeometry(target_->rect());
    show();
    raise();
    progress_ = 0.0;
    animation_->start();
  } else {
    animation_->stop();
    hide();
  }
  update();
}

void PrimaryActionProgressOverlay::paintEvent(QPaintEvent*) {
  const int w = width();
  const int h = height();
  if (!running_ || w <= 0 || h <= 0) return;
  const double p = progress_;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(rect()), 6, 6, Qt::AbsoluteSize);
  painter.setClipPath(clip, Qt::ReplaceClip);
  QColor color(Qt::white);
  color.setAlphaF(static_cast<float>(qMax(0.0, (1.0 - p) * 0.46)));
  // The radius grows from 0.42 of the height to 0.58 of the longer side while the alpha falls from
  // 0.46 to 0. At 200 by 40 it goes from 16.8 to 116 under a pen 28.8 wide, so the ring has almost
  // left the button when it fades out.
  const double r = 0.42 * h + (0.58 * qMax(w, h) - 0.42 * h) * p;
  painter.setPen(QPen(color, 0.72 * h, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);
  painter.drawEllipse(QPointF(0.5 * w, 0.5 * h), r, r);
}

void VpnPage::onPrimaryActionClicked() {
  const RuntimeInfo& r = runtime_;
  if (r.valid) {
    // Pending work is tested before the connection state: a click then means cancel, and is
    // swallowed while disconnecting_ or canceling_ is set.
    const bool inFlight = busy_ || (!isRuntimeConnected(r) && isAutoConnectInProgress(r));
    if (inFlight) {
      if (!disconnecting_ && !canceling_) emit cancelConnectRequested();
      return;
    }
    if (isRuntimeConnected(r)) {
      emit disconnectRuntimeRequested();
    } else if (r.reconnectTargetCleared) {
      // The target is gone: nothing to connect to.
    } else if (isRuntimeLoggedIn(r) || isProfileConnection(r)) {
      emit connectRuntimeRequested();
    } else {
      emit accountRequested();
    }
    return;
  }
  // Reached only without valid runtime info, when recovering the service is all a click can do.
  if (serviceActionAvailable_) emit recoverDaemonServiceRequested();
}

}  // namespace velto::gui
