/*
 * Drives a single toast: showMessage fills, restyles and shows the frame, and dismiss, reached
 * from the close button or the single-shot timer, hides it. There is no queue, so a new message
 * replaces the previous text and its countdown. showMessage does not adjust the width; callers use
 * fitToWidth for that after the text has changed.
 */
#include "gui/widgets/notification_host.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>
#include <QTimer>
#include <QToolButton>

#include <algorithm>

namespace velto::gui {
namespace {

QString hostText(const char* text) { return QCoreApplication::translate("NotificationHost", text); }

// Trims and ignores case, so " Error " becomes "error"; the result is what the style property and
// kindIcon compare against.
QString normalizedKind(const QString& kind) {
  const QString lower = kind.trimmed().toLower();
  if (lower == QLatin1String("error") || lower == QLatin1String("success") ||
      lower == QLatin1String("warning")) {
    return lower;
  }
  return QStringLiteral("info");
}

QString kindIcon(const QString& kind) {
  if (kind == QLatin1String("success")) return QStringLiteral("\u2713");
  if (kind == QLatin1String("warning")) return QStringLiteral("!");
  if (kind == QLatin1String("error")) return QStringLiteral("\u2715");
  return {};
}

// Changing a dynamic property does not by itself re-evaluate style sheet rules that select on it;
// unpolishing and polishing again does.
void repolish(QWidget* w) {
  w->style()->unpolish(w);
  w->style()->polish(w);
}

}  // namespace

NotificationHost::NotificationHost(QWidget* parent)
    : QFrame(parent),
      iconLabel_(new QLabel(this)),
      messageLabel_(new QLabel(this)),
      closeButton_(new QToolButton(this)),
      dismissTimer_(new QTimer(this)) {
  setObjectName(QStringLiteral("VeltoNotificationHost"));
  setProperty("veltoNotificationKind", QStringLiteral("info"));
  setAttribute(Qt::WA_StyledBackground);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

  iconLabel_->setObjectName(QStringLiteral("VeltoNotificationIcon"));
  iconLabel_->setAlignment(Qt::AlignCenter);
  const int side = messageLabel_->fontMetrics().height();
  iconLabel_->setFixedSize(side, side);
  iconLabel_->hide();

  messageLabel_->setObjectName(QStringLiteral("VeltoNotificationMessage"));
  messageLabel_->setWordWrap(true);
  messageLabel_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  messageLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Daemon and backend texts must never be read as markup.
  messageLabel_->setTextFormat(Qt::PlainText);

  closeButton_->setObjectName(QStringLiteral("VeltoNotificationClose"));
  closeButton_->setText(QStringLiteral("\u00D7"));
  closeButton_->setToolTip(hostText("Dismiss notification"));
  closeButton_->setAccessibleName(hostText("Dismiss notification"));
  closeButton_->setAutoRaise(true);
  closeButton_->setFocusPolicy(Qt::StrongFocus);

  dismissTimer_->setSingleShot(true);

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(12, 6, 8, 6);
  layout->setSpacing(8);
  layout->addWidget(iconLabel_, 0, Qt::AlignVCenter);
  layout->addWidget(messageLabel_, 1, Qt::AlignVCenter);
  layout->addWidget(closeButton_, 0, Qt::AlignTop);

  QObject::connect(closeButton_, &QToolButton::clicked, this, [this] { dismiss(); });
  QObject::connect(dismissTimer_, &QTimer::timeout, this, [this] { dismiss(); });
  hide();
}

void NotificationHost::showMessage(const QString& message, const QString& kind, int timeoutMs) {
  const QString text = message.trimmed();
  // Returns before touching the timer, so a toast already on screen keeps its text and its
  // countdown.
  if (text.isEmpty()) return;
  messageLabel_->setText(text);
  setAccessibleName(hostText("Notification: %1").arg(text));
  const QString normalized = normalizedKind(kind);
  // The style sheet picks the frame's and the icon's colours by kind: they are polished again
  // only when the kind changes (a host not polished yet takes its kind at its first show).
  const bool kindChanged = property("veltoNotificationKind").toString() != normalized;
  setProperty("veltoNotificationKind", normalized);
  const QString icon = kindIcon(normalized);
  iconLabel_->setText(icon);
  iconLabel_->setVisible(!icon.isEmpty());
  if (kindChanged) {
    repolish(this);
    repolish(iconLabel_);
  }
  update();
  if (timeoutMs > 0) {
    // Starting a running timer restarts it, so the new message gets its full time.
    dismissTimer_->start(timeoutMs);
  } else {
    // Without this, the countdown of an earlier message would hide this one.
    dismissTimer_->stop();
  }
  show();
  raise();
}

void NotificationHost::dismiss() {
  dismissTimer_->stop();
  hide();
}

int NotificationHost::fitToWidth(int maxWidth) {
  // Lifts the width fixed by an earlier call and turns wrapping off, so the natural width is
  // measured from the current, unwrapped message.
  setMinimumWidth(0);
  setMaximumWidth(QWIDGETSIZE_MAX);
  messageLabel_->setWordWrap(false);
  adjustSize();
  const int natural = std::max(sizeHint().width(), 1);
  const int limit = std::max(maxWidth, 1);
  // With a natural width of 480, a maxWidth of 300 wraps at 300, while 600 leaves the host at 480.
  // An equal width does not wrap, and a maxWidth of 0 or less counts as 1.
  const bool wrap = limit < natural;
  messageLabel_->setWordWrap(wrap);
  const int width = wrap ? limit : natural;
  setFixedWidth(width);
  auto* box = static_cast<QHBoxLayout*>(layout());
  // Wrapped text can grow tall, so the icon and message then start at the top, level with the
  // close button; otherwise they are centred.
  const Qt::Alignment rowAlignment = wrap ? Qt::AlignTop : Qt::AlignVCenter;
  box->setAlignment(iconLabel_, rowAlignment);
  box->setAlignment(messageLabel_, rowAlignment);
  box->setAlignment(closeButton_, Qt::AlignTop);
  messageLabel_->setAlignment(wrap ? (Qt::AlignLeft | Qt::AlignTop)
                                   : (Qt::AlignLeft | Qt::AlignVCenter));
  return width;
}

}  // namespace velto::gui
