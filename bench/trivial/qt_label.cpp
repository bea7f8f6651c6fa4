// The reference of the GUI's start benchmark: a plain Qt Widgets program doing the work of the
// GUI's first frame. It reads the daemon's status once over the control socket given as its
// argument (a blocking connect, write and read to the end with the libc socket calls, no Qt
// Network), then shows a window with the same first frame: a sidebar of five icon buttons, the
// status card with its title, detail and button, the four summary cards, the traffic panel, the
// search field and one notice, in the same sizes and the same pixel sizes and weights of text
// (each set with QFont, no style sheet), and quits at its first paint. The window takes the
// width 780 and its content's height within the screen, as the GUI's first size does. The icons
// are the GUI's own SVG files, read by Qt's icon engine (QT_LABEL_ICON_DIR). Without an argument
// it shows the state "running".
#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#ifndef QT_LABEL_ICON_DIR
#define QT_LABEL_ICON_DIR "."
#endif

namespace {

// Quits once any widget has painted (the GUI's --exit-after-first-frame rule).
class FirstFrameQuit : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!fired_ && event->type() == QEvent::Paint && watched->isWidgetType()) {
      fired_ = true;
      QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    }
    return false;
  }

 private:
  bool fired_ = false;
};

// The daemon's state from GET /v1/status, or "unknown".
QString daemonState(const char* path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path, sizeof(a.sun_path) - 1);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const char request[] =
        "GET /v1/status HTTP/1.1\r\nHost: velto\r\nX-Velto-Control-Version: 1\r\n"
        "Connection: close\r\n\r\n";
    if (::write(fd, request, sizeof request - 1) == static_cast<ssize_t>(sizeof request - 1)) {
      char buf[16384];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, n);
    }
  }
  ::close(fd);
  const size_t body = reply.find("\r\n\r\n");
  if (body == std::string::npos) return QStringLiteral("unknown");
  const QJsonObject status =
      QJsonDocument::fromJson(QByteArray::fromStdString(reply.substr(body + 4))).object();
  const QString state = status.value(QLatin1String("daemon_state")).toString();
  return state.isEmpty() ? QStringLiteral("unknown") : state;
}

QFont fontOf(int pixels, int weight) {
  QFont f = QApplication::font();
  f.setPixelSize(pixels);
  f.setWeight(static_cast<QFont::Weight>(weight));
  return f;
}

template <typename W>
W* withFont(W* w, int pixels, int weight) {
  w->setFont(fontOf(pixels, weight));
  return w;
}

QFrame* card() {
  auto* f = new QFrame;
  f->setFrameShape(QFrame::StyledPanel);
  return f;
}

// A summary card: an optional title over the value, a chevron at the end.
QFrame* summaryCard(const QString& title, const QString& value) {
  QFrame* f = card();
  f->setMinimumHeight(72);
  auto* row = new QHBoxLayout(f);
  row->setContentsMargins(10, 8, 10, 8);
  auto* column = new QVBoxLayout;
  if (!title.isEmpty()) column->addWidget(withFont(new QLabel(title), 13, 400));
  column->addWidget(withFont(new QLabel(value), 15, 400));
  row->addLayout(column, 1);
  row->addWidget(withFont(new QLabel(QStringLiteral("\u203A")), 18, 400));
  return f;
}

// The traffic panel without samples: titles, totals and speeds, the scale, the grid and the axis.
class TrafficPanel : public QFrame {
 public:
  TrafficPanel() {
    setFrameShape(QFrame::StyledPanel);
    setMinimumHeight(116);
  }

 protected:
  void paintEvent(QPaintEvent* e) override {
    QFrame::paintEvent(e);
    QPainter p(this);
    const int w = width(), h = height();
    const QString dash = QStringLiteral("\u2014");
    p.setFont(fontOf(12, 400));
    p.drawText(QRect(14, 4, w / 2 - 14, 21), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Session traffic"));
    p.drawText(QRect(w / 2, 4, w / 2 - 14, 21), Qt::AlignRight | Qt::AlignVCenter,
               QStringLiteral("Current speed"));
    p.setFont(fontOf(15, 600));
    p.drawText(QRect(14, 25, w / 2 - 14, 24), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("\u2193 %1   \u2191 %1").arg(dash));
    p.drawText(QRect(w / 2, 25, w / 2 - 14, 24), Qt::AlignRight | Qt::AlignVCenter,
               QStringLiteral("\u2191 %1   \u2193 %1").arg(dash));
    p.setFont(fontOf(10, 400));
    const QRect plot(52, 55, w - 66, h - 80);
    for (int i = 0; i < 3; ++i) {
      const int y = plot.top() + i * plot.height() / 2;
      p.drawLine(plot.left(), y, plot.right(), y);
    }
    p.drawText(QRect(14, 47, 60, 16), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("1.0 KB/s"));
    p.drawText(QRect(14, h - 32, 34, 16), Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("0"));
    p.drawText(QRect(plot.left(), h - 19, 130, 15), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("60 s ago"));
    p.drawText(QRect(w - 114, h - 19, 100, 15), Qt::AlignRight | Qt::AlignVCenter,
               QStringLiteral("Now"));
    p.drawText(plot, Qt::AlignCenter, QStringLiteral("Connect to view traffic"));
  }
};

QToolButton* sidebarButton(const QString& text, const char* icon) {
  auto* b = withFont(new QToolButton, 12, 500);
  b->setText(text);
  b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  b->setIconSize(QSize(24, 24));
  b->setIcon(QIcon(QStringLiteral(QT_LABEL_ICON_DIR "/%1").arg(QLatin1String(icon))));
  b->setMinimumSize(92, 72);
  b->setAutoRaise(true);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QString state = argc > 1 ? daemonState(argv[1]) : QStringLiteral("running");
  FirstFrameQuit quitAtFirstFrame;
  app.installEventFilter(&quitAtFirstFrame);

  QWidget window;
  window.setWindowTitle(QStringLiteral("Velto"));
  window.setMinimumWidth(780);
  auto* root = new QHBoxLayout(&window);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  auto* sidebar = new QVBoxLayout;
  sidebar->setContentsMargins(0, 8, 0, 8);
  sidebar->addWidget(sidebarButton(QStringLiteral("VPN"), "vpn.svg"));
  sidebar->addWidget(sidebarButton(QStringLiteral("Locations"), "locations.svg"));
  sidebar->addWidget(sidebarButton(QStringLiteral("Mode"), "mode.svg"));
  sidebar->addWidget(sidebarButton(QStringLiteral("Settings"), "settings.svg"));
  sidebar->addStretch(1);
  sidebar->addWidget(sidebarButton(QStringLiteral("Account"), "account.svg"));
  root->addLayout(sidebar);

  auto* column = new QWidget;
  auto* columnLayout = new QVBoxLayout(column);
  columnLayout->setContentsMargins(24, 8, 32, 28);
  columnLayout->setSpacing(12);
  root->addWidget(column, 1);

  auto* content = new QWidget;
  auto* contentLayout = new QVBoxLayout(content);
  contentLayout->setContentsMargins(0, 0, 0, 0);
  contentLayout->setSpacing(28);

  QFrame* status = card();
  auto* statusLayout = new QVBoxLayout(status);
  statusLayout->setContentsMargins(22, 18, 22, 18);
  auto* titleRow = new QHBoxLayout;
  auto* dot = new QFrame;
  dot->setFixedSize(10, 10);
  titleRow->addWidget(dot);
  titleRow->addWidget(withFont(new QLabel(QStringLiteral("Daemon %1").arg(state)), 24, 700), 1);
  statusLayout->addLayout(titleRow);
  statusLayout->addWidget(withFont(new QLabel(QStringLiteral("Unavailable")), 16, 400));
  auto* connect = withFont(new QPushButton(QStringLiteral("Connect")), 16, 600);
  connect->setMinimumHeight(60);
  connect->setEnabled(false);
  statusLayout->addWidget(connect);
  contentLayout->addWidget(status);

  auto* cards = new QVBoxLayout;
  cards->setSpacing(12);
  cards->addWidget(summaryCard(QString(), QStringLiteral("Auto")));
  cards->addWidget(summaryCard(QString(), QStringLiteral("Unavailable")));
  auto* pair = new QHBoxLayout;
  pair->addWidget(summaryCard(QStringLiteral("Kill Switch"), QStringLiteral("Unavailable")));
  pair->addWidget(summaryCard(QStringLiteral("Local Network"), QStringLiteral("Unavailable")));
  cards->addLayout(pair);
  contentLayout->addLayout(cards);
  contentLayout->addStretch(1);
  contentLayout->addWidget(new TrafficPanel);

  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidget(content);
  columnLayout->addWidget(scroll, 1);

  auto* search = withFont(new QLineEdit, 13, 400);
  search->setPlaceholderText(QStringLiteral("Search locations or nodes"));
  search->setClearButtonEnabled(true);
  columnLayout->addWidget(search);

  // The notice over the column's foot, at most 460 wide, its text wrapped to fit.
  auto* notice = new QFrame(&window);
  notice->setFrameShape(QFrame::StyledPanel);
  notice->setAutoFillBackground(true);
  auto* noticeRow = new QHBoxLayout(notice);
  noticeRow->setContentsMargins(12, 6, 8, 6);
  noticeRow->addWidget(withFont(new QLabel(QStringLiteral("\u2715")), 14, 700), 0, Qt::AlignTop);
  auto* message = withFont(
      new QLabel(QStringLiteral("Velto GUI and daemon are incompatible. Update Velto before "
                                "continuing.")),
      14, 500);
  message->setWordWrap(true);
  noticeRow->addWidget(message, 1);
  auto* close = withFont(new QToolButton, 16, 400);
  close->setText(QStringLiteral("\u00D7"));
  close->setAutoRaise(true);
  noticeRow->addWidget(close, 0, Qt::AlignTop);

  // The GUI's first size: the column's margins, the page's content and the search field, within
  // the screen's available height less a title bar.
  const QScreen* screen = window.screen();
  const int available =
      screen->availableGeometry().height() - window.style()->pixelMetric(QStyle::PM_TitleBarHeight);
  const int wanted =
      8 + 28 + content->sizeHint().height() + columnLayout->spacing() + search->sizeHint().height();
  window.resize(780, std::max(window.minimumSizeHint().height(), std::min(available, wanted)));
  const int noticeWidth = std::min(460, window.width() - 92 - 40);
  const int noticeHeight =
      std::max(notice->heightForWidth(noticeWidth), notice->sizeHint().height());
  notice->setGeometry(92 + (window.width() - 92 - noticeWidth) / 2,
                      window.height() - 28 - 20 - noticeHeight, noticeWidth, noticeHeight);
  notice->raise();
  window.show();
  return app.exec();
}
