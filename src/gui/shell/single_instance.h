// GuiSingleInstance: at most one VeltoGUI per user and login session, and a second start brings
// the first one's window forward instead of opening another.
//
// The lock is an open-file-description lock (F_OFD_SETLK on byte 0) of <dir>/<name>.lock, which
// the kernel drops with the process; the owner listens on the local socket <dir>/<name>.sock
// (owner-only) for one activation message. <dir> is $XDG_RUNTIME_DIR/velto-gui (made 0700), or
// without XDG_RUNTIME_DIR /tmp/velto-gui-<uid>, used only when it is a directory of that uid
// without group or other permissions. <name> is the server name with '\' and '/' made '_'.
//
// A socket file is removed only while this process holds the lock: a held lock means a live
// owner, whose socket must stay reachable (a frozen owner's socket still accepts into its
// backlog, so a second start forwards to it and the owner activates once it runs again).
//
// Threads: the GUI thread only. claimAfterRestart blocks it, sleeping between attempts.
#pragma once

#include <QObject>
#include <QString>

class QSocketNotifier;

namespace velto::gui {

// "%1.session-%2": $USER (else the account's name, else "user") and $XDG_SESSION_ID (else
// "unknown").
QString singleInstanceUserSessionKey();
// The product's reverse-domain prefix, ".gui.", then the user-session key.
QString singleInstanceServerName();
// The server name with every '\' and '/' replaced by '_': the base of the two file names.
QString singleInstanceFileBase(const QString& serverName);
// The private folder of the lock and socket, made when it is missing; empty with errorText set
// when it cannot be had. tmpRoot stands for "/tmp" (a test points it elsewhere).
QString singleInstanceFolder(QString* errorText, const QString& tmpRoot = QStringLiteral("/tmp"));

class GuiSingleInstance : public QObject {
  Q_OBJECT

 public:
  enum ClaimResult { Claimed = 0, ForwardedToRunningInstance = 1, Failed = 2 };

  // folder: where lock and socket live; empty: singleInstanceFolder() at the first claim.
  explicit GuiSingleInstance(const QString& serverName, QObject* parent = nullptr,
                             const QString& folder = QString());
  ~GuiSingleInstance() override;

  bool acquireProcessLock(QString* errorText);
  bool startServer(QString* errorText);
  bool notifyRunningInstance(int timeoutMs);
  ClaimResult claim(QString* errorText);
  ClaimResult claimAfterRestart(int timeoutMs, int pollIntervalMs, QString* errorText);

  QString serverName() const { return serverName_; }
  // The socket's and the lock's paths; empty until the folder is known.
  QString socketPath() const;
  QString lockPath() const;
  bool isListening() const { return serverFd_ >= 0; }

 signals:
  void activateRequested();

 private slots:
  void handleNewConnection();

 private:
  bool resolveFolder(QString* errorText);
  // Listens on the socket path while the lock is held; on failure closes the server and
  // releases the lock.
  bool listenLocked(QString* errorText);
  // Stops listening and removes the socket file (while the lock is still held).
  void closeServer();
  void releaseLock();

  QString serverName_;
  QString folder_;
  int serverFd_ = -1;
  QSocketNotifier* serverNotifier_ = nullptr;
  int lockFd_ = -1;
};

}  // namespace velto::gui
