/*
 * Lets one process per server name own a lock file and listen on a Unix socket beside it, while
 * later starts connect to that socket and leave. The lock decides who the owner is; the socket
 * only carries the wake-up. claim tries to own first and to forward second, and both startServer
 * and claimAfterRestart take the lock before they call listenLocked. Closing runs the other way
 * round, socket first and lock last. An accepted connection ends as one activateRequested signal.
 */
#include "gui/shell/single_instance.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSocketNotifier>
#include <QThread>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

// The texts of a socket that could not listen, as they have always read (the words of the local
// server class that once listened here).
QString listenErrorText(int e) {
  switch (e) {
    case EACCES:
      return QStringLiteral("QLocalServer::listen: Permission denied");
    case ELOOP:
    case ENOENT:
    case ENAMETOOLONG:
    case EROFS:
    case ENOTDIR:
      return QStringLiteral("QLocalServer::listen: Name error");
    case EADDRINUSE:
      return QStringLiteral("QLocalServer::listen: Address in use");
    default:
      return QStringLiteral("QLocalServer::listen: Unknown error %1").arg(e);
  }
}

// The socket's address; false when the path does not fit.
bool unixAddress(const QString& path, sockaddr_un& address) {
  const QByteArray encoded = QFile::encodeName(path);
  address = {};
  address.sun_family = AF_UNIX;
  // sun_path holds 108 bytes on Linux and one is kept for the terminating zero, so a path of 107
  // bytes fits and one of 108 is refused rather than cut.
  if (encoded.isEmpty() || static_cast<size_t>(encoded.size()) >= sizeof(address.sun_path)) {
    return false;
  }
  memcpy(address.sun_path, encoded.constData(), encoded.size());
  return true;
}

}  // namespace

QString singleInstanceUserSessionKey() {
  QString session = envText("XDG_SESSION_ID");
  if (session.isEmpty()) session = QStringLiteral("unknown");
  // USER=ann and XDG_SESSION_ID=3 give ann.session-3. Both values go into one arg call, so a
  // percent sequence inside the user name is not taken for a placeholder.
  return QStringLiteral("%1.session-%2").arg(accountName(), session);
}

QString singleInstanceServerName() {
  return QStringLiteral("%1.gui.%2")
      .arg(QLatin1String(kServerPrefix), singleInstanceUserSessionKey());
}

// A slash left in the name would make the file name a path into another folder. Names that differ
// only in these characters share one base, and so one lock.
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
  // lstat looks at the name itself, so a symbolic link fails the directory test wherever it
  // points. The mask accepts 0700 (nothing is left of it) and refuses 0750 (050 is left). A new
  // folder and an existing one pass the same test, which is why the result of mkdir is not needed.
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

// The socket file has to go while the lock is still held. In the other order a new owner could
// bind the same path in between and lose its socket file to this unlink.
GuiSingleInstance::~GuiSingleInstance() {
  closeServer();
  releaseLock();
}

void GuiSingleInstance::closeServer() {
  delete serverNotifier_;
  serverNotifier_ = nullptr;
  if (serverFd_ < 0) return;
  ::close(serverFd_);
  serverFd_ = -1;
  ::unlink(QFile::encodeName(socketPath()).constData());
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
  // Opening the file again would make a second open file description, whose lock conflicts with
  // the first even inside one process.
  if (lockFd_ >= 0) return true;
  if (!resolveFolder(errorText)) return false;
  const QByteArray path = QFile::encodeName(lockPath());
  // O_CLOEXEC matters for the lock: it belongs to the open file description, so a started program
  // that inherited the descriptor would keep it held after this process ended. O_NOFOLLOW makes a
  // symbolic link at this name an error.
  const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    setError(errorText, QStringLiteral("Could not create single-instance lock (%1)").arg(errno));
    return false;
  }
  // Zeroing also clears l_pid, which must be 0 for F_OFD_SETLK.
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

// Closing the descriptor drops the lock. The file itself stays: if it were deleted, one process
// could hold the old file while another locks a new one of the same name.
void GuiSingleInstance::releaseLock() {
  if (lockFd_ >= 0) {
    ::close(lockFd_);
    lockFd_ = -1;
  }
}

bool GuiSingleInstance::listenLocked(QString* errorText) {
  closeServer();
  const QByteArray path = QFile::encodeName(socketPath());
  // The lock is held: a socket file left here is a dead owner's.
  ::unlink(path.constData());
  sockaddr_un address{};
  // Stands when unixAddress refuses the path, as no system call has set errno then.
  int error = ENAMETOOLONG;
  int fd = -1;
  if (unixAddress(socketPath(), address)) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Owner-only from the moment it has a name: the socket's mode is the file's at bind.
    const bool ok = fd >= 0 && ::fchmod(fd, S_IRWXU) == 0 &&
                    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                    ::chmod(path.constData(), S_IRWXU) == 0 && ::listen(fd, SOMAXCONN) == 0;
    error = ok ? 0 : errno;
    if (!ok && fd >= 0) {
      ::close(fd);
      fd = -1;
      // With EADDRINUSE the name belongs to a file this call did not make, so it is left alone.
      if (error != EADDRINUSE) ::unlink(path.constData());
    }
  }
  if (fd >= 0) {
    serverFd_ = fd;
    serverNotifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(serverNotifier_, &QSocketNotifier::activated, this,
            &GuiSingleInstance::handleNewConnection);
    return true;
  }
  setError(errorText, listenErrorText(error));
  // Keeping the lock without a socket would make other starts fail on the lock and find nothing to
  // forward to.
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
  sockaddr_un address{};
  if (!unixAddress(socketPath(), address)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A full backlog (an owner that does not accept now) is tried again within the time.
  QElapsedTimer elapsed;
  elapsed.start();
  bool connected = false;
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      connected = true;
      break;
    }
    // Only a full backlog or an interrupted call is retried, about every 10 ms, so 500 ms allows
    // roughly 50 tries; a missing socket file ends the loop at once. The time is checked after an
    // attempt, so a timeout of 0 still makes one.
    if ((errno != EAGAIN && errno != EINTR) || elapsed.elapsed() >= timeoutMs) break;
    ::poll(nullptr, 0, 10);
  }
  if (connected) {
    // Nine bytes fit the fresh socket's buffer: the message leaves at once.
    (void)!::send(fd, kActivationMessage, sizeof(kActivationMessage) - 1, MSG_NOSIGNAL);
  }
  ::close(fd);
  return connected;
}

// The second round covers an owner that changes between the steps: one that quits after the first
// lock attempt leaves the lock to the second startServer, and one that held the lock before it
// listened can be reached by the second notify. errorText may hold an earlier failure even when
// the result is not Failed.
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
      // The last attempt passes errorText on, since the lock failures of the loop were dropped.
      return startServer(errorText) ? Claimed : Failed;
    }
    // msleep takes an unsigned number, so a negative interval would become a huge wait.
    QThread::msleep(pollIntervalMs < 2 ? 1 : pollIntervalMs);
  }
  return Claimed;
}

void GuiSingleInstance::handleNewConnection() {
  // Each connection activates once, whatever it sent (what it has sent so far is read and
  // dropped).
  while (serverFd_ >= 0) {
    const int connection = ::accept4(serverFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection < 0) {
      // Both errors concern this attempt only, and more connections may be waiting. Other errors,
      // such as EAGAIN once the backlog is empty, end the slot until the notifier fires again.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    char bytes[256];
    while (::recv(connection, bytes, sizeof bytes, 0) > 0) {
    }
    ::close(connection);
    emit activateRequested();
  }
}

}  // namespace velto::gui
