#include "gui/shell/single_instance.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QThread>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace velto::gui {
namespace {

constexpr char kServerPrefix[] = "app.velto.VeltoGUI";
constexpr char kActivationMessage[] = "activate\n";

QString envText(const char* name) { return QString::fromLocal8Bit(qgetenv(name)); }

QString accountName() {
  QString user = envText("USER");
  if (!user.isEmpty()) return user;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr) {
    user = QString::fromLocal8Bit(pw->pw_name);
  }
  return user.isEmpty() ? QStringLiteral("user") : user;
}

void setError(QString* errorText, const QString& text) {
  if (errorText != nullptr) *errorText = text;
}

}  // namespace

QString singleInstanceUserSessionKey() {
  QString session = envText("XDG_SESSION_ID");
  if (session.isEmpty()) session = QStringLiteral("unknown");
  return QStringLiteral("%1.session-%2").arg(accountName(), session);
}

QString singleInstanceServerName() {
  return QStringLiteral("%1.gui.%2")
      .arg(QLatin1String(kServerPrefix), singleInstanceUserSessionKey());
}

QString singleInstanceFileBase(const QString& serverName) {
  QString base = serverName;
  base.replace(QLatin1Char('\\'), QLatin1Char('_'));
  base.replace(QLatin1Char('/'), QLatin1Char('_'));
  return base;
}

QString singleInstanceFolder(QString* errorText, const QString& tmpRoot) {
  const QString runtime = envText("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty()) {
    const QString dir = runtime + QStringLiteral("/velto-gui");
    const QByteArray path = QFile::encodeName(dir);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
      setError(errorText, QStringLiteral("Could not create single-instance lock (%1)").arg(errno));
      return {};
    }
    return dir;
  }
  const uid_t uid = ::geteuid();
  const QString dir = QStringLiteral("%1/velto-gui-%2").arg(tmpRoot).arg(uid);
  const QByteArray path = QFile::encodeName(dir);
  // Made 0700 when missing; a name another user made first is not taken over.
  (void)::mkdir(path.constData(), 0700);
  struct stat st {};
  if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid ||
      (st.st_mode & 077) != 0) {
    setError(errorText, QStringLiteral("single-instance folder %1 is not private").arg(dir));
    return {};
  }
  return dir;
}

GuiSingleInstance::GuiSingleInstance(const QString& serverName, QObject* parent,
                                     const QString& folder)
    : QObject(parent), serverName_(serverName), folder_(folder) {}

GuiSingleInstance::~GuiSingleInstance() {
  if (server_ != nullptr) {
    server_->close();  // removes the socket file while the lock is still held
    delete server_;
    server_ = nullptr;
  }
  releaseLock();
}

QString GuiSingleInstance::socketPath() const {
  return folder_.isEmpty() ? QString()
                           : folder_ + QLatin1Char('/') + singleInstanceFileBase(serverName_) +
                                 QStringLiteral(".sock");
}

QString GuiSingleInstance::lockPath() const {
  return folder_.isEmpty() ? QString()
                           : folder_ + QLatin1Char('/') + singleInstanceFileBase(serverName_) +
                                 QStringLiteral(".lock");
}

bool GuiSingleInstance::resolveFolder(QString* errorText) {
  if (!folder_.isEmpty()) return true;
  folder_ = singleInstanceFolder(errorText);
  return !folder_.isEmpty();
}

bool GuiSingleInstance::acquireProcessLock(QString* errorText) {
  if (lockFd_ >= 0) return true;
  if (!resolveFolder(errorText)) return false;
  const QByteArray path = QFile::encodeName(lockPath());
  const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    setError(errorText, QStringLiteral("Could not create single-instance lock (%1)").arg(errno));
    return false;
  }
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EAGAIN || error == EACCES) {
      setError(errorText, QStringLiteral("Another Velto GUI instance owns the process lock"));
    } else {
      setError(errorText, QStringLiteral("Could not create single-instance lock (%1)").arg(error));
    }
    return false;
  }
  lockFd_ = fd;
  return true;
}

void GuiSingleInstance::releaseLock() {
  if (lockFd_ >= 0) {
    ::close(lockFd_);
    lockFd_ = -1;
  }
}

bool GuiSingleInstance::listenLocked(QString* errorText) {
  delete server_;
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, &GuiSingleInstance::handleNewConnection);
  // The lock is held: a socket file left here is a dead owner's.
  QLocalServer::removeServer(socketPath());
  if (server_->listen(socketPath())) return true;
  setError(errorText, server_->errorString());
  delete server_;
  server_ = nullptr;
  releaseLock();
  return false;
}

bool GuiSingleInstance::startServer(QString* errorText) {
  if (isListening()) return true;
  if (!acquireProcessLock(errorText)) return false;
  return listenLocked(errorText);
}

bool GuiSingleInstance::notifyRunningInstance(int timeoutMs) {
  QString ignored;
  if (!resolveFolder(&ignored)) return false;
  QLocalSocket socket;
  socket.connectToServer(socketPath(), QIODevice::ReadWrite);
  if (!socket.waitForConnected(timeoutMs)) return false;
  socket.write(kActivationMessage, sizeof(kActivationMessage) - 1);
  socket.waitForBytesWritten(timeoutMs);
  socket.disconnectFromServer();
  return true;
}

GuiSingleInstance::ClaimResult GuiSingleInstance::claim(QString* errorText) {
  if (startServer(errorText)) return Claimed;
  if (notifyRunningInstance(500)) return ForwardedToRunningInstance;
  // The Part's removal of a stale server happens inside startServer, under the lock; a live
  // owner's socket is never removed.
  if (startServer(errorText)) return Claimed;
  if (notifyRunningInstance(500)) return ForwardedToRunningInstance;
  return Failed;
}

GuiSingleInstance::ClaimResult GuiSingleInstance::claimAfterRestart(int timeoutMs,
                                                                    int pollIntervalMs,
                                                                    QString* errorText) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (!isListening()) {
    if (acquireProcessLock(nullptr)) {
      if (listenLocked(errorText)) break;
    }
    if (elapsed.elapsed() >= timeoutMs) {
      return startServer(errorText) ? Claimed : Failed;
    }
    QThread::msleep(pollIntervalMs < 2 ? 1 : pollIntervalMs);
  }
  return Claimed;
}

void GuiSingleInstance::handleNewConnection() {
  while (server_ != nullptr && server_->hasPendingConnections()) {
    QLocalSocket* connection = server_->nextPendingConnection();
    connection->readAll();
    connection->disconnectFromServer();
    connection->deleteLater();
    emit activateRequested();
  }
}

}  // namespace velto::gui
