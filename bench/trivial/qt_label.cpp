// The reference of the GUI's start benchmark: a Qt Widgets program that reads the daemon's
// status once over the control socket given as its argument (a blocking connect, write and read
// to the end, as a plain program would: the libc socket calls, no Qt Network), shows the state in
// one label and quits at its first paint. Without an argument it shows the state "running".
#include <QApplication>
#include <QEvent>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

class Label : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  bool event(QEvent* e) override {
    const bool handled = QLabel::event(e);
    if (e->type() == QEvent::Paint && !painted_) {
      painted_ = true;
      QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    }
    return handled;
  }

 private:
  bool painted_ = false;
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

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QString state = argc > 1 ? daemonState(argv[1]) : QStringLiteral("running");
  Label label(QStringLiteral("Daemon: %1").arg(state));
  label.resize(480, 240);
  label.show();
  return app.exec();
}
