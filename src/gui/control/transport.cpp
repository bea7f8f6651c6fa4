#include "gui/control/transport.h"

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QUuid>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>

#include "gui/control/errors.h"
#include "gui/control/response_parser.h"
#include "gui/control/service_manager.h"
#include "gui/control/trace.h"

namespace velto::gui {

namespace {

std::mutex defaultAddressMu;
std::optional<QString> testDefaultAddress;
std::optional<QString> testUserAddress;
uint serviceUid = 0;

uint expectedServiceUid() {
  std::lock_guard lock(defaultAddressMu);
  return serviceUid;
}

}  // namespace

QString serviceControlAddress() {
  std::lock_guard lock(defaultAddressMu);
  return testDefaultAddress.value_or(QStringLiteral("/run/velto/control.sock"));
}

QString userControlAddress() {
  {
    std::lock_guard lock(defaultAddressMu);
    if (testUserAddress) return *testUserAddress;
  }
  // The XDG rule of the command line's paths: an absolute $XDG_CACHE_HOME, else $HOME/.cache.
  QString cache = qEnvironmentVariable("XDG_CACHE_HOME");
  if (!cache.startsWith(QLatin1Char('/'))) {
    const QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty()) return {};
    cache = home + QStringLiteral("/.cache");
  }
  while (cache.size() > 1 && cache.endsWith(QLatin1Char('/'))) cache.chop(1);
  return cache + QStringLiteral("/VeltoCLI/control.sock");
}

QString controlAddressLabel(const QString& address) {
  if (address == serviceControlAddress()) {
    return QStringLiteral("the service's daemon (%1)").arg(address);
  }
  if (!address.isEmpty() && address == userControlAddress()) {
    return QStringLiteral("your daemon (%1)").arg(address);
  }
  return QStringLiteral("the daemon at %1").arg(address);
}

namespace ControlClient {

ScopedDefaultControlAddress::ScopedDefaultControlAddress(QString address, uint uid,
                                                         QString userAddress) {
  std::lock_guard lock(defaultAddressMu);
  testDefaultAddress = std::move(address);
  testUserAddress = std::move(userAddress);
  serviceUid = uid;
}

ScopedDefaultControlAddress::~ScopedDefaultControlAddress() {
  std::lock_guard lock(defaultAddressMu);
  testDefaultAddress.reset();
  testUserAddress.reset();
  serviceUid = 0;
}

namespace {

constexpr qint64 kStepMs = 250;
constexpr qint64 kNoTimeoutBudgetMs = 30000;
// A chunked body carries its framing beside the data: the raw reply may be larger than the
// de-chunked body limit, within reason.
constexpr qsizetype kMaxBufferBytes = kMaxHeadBytes + 2 * kMaxBodyBytes;

std::mutex openerMu;
SocketOpener testOpener;

OpenedSocket connectUnix(const QString& address) {
  const QByteArray path = address.toLocal8Bit();
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.isEmpty() || static_cast<size_t>(path.size()) >= sizeof(sa.sun_path)) {
    return {.fd = -1, .error = ENAMETOOLONG};
  }
  memcpy(sa.sun_path, path.constData(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {.fd = -1, .error = errno};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
    const int e = errno;
    ::close(fd);
    return {.fd = -1, .error = e};
  }
  return {.fd = fd, .error = 0};
}

OpenedSocket openSocket(const QString& address) {
  SocketOpener opener;
  {
    std::lock_guard lock(openerMu);
    opener = testOpener;
  }
  return opener ? opener(address) : connectUnix(address);
}

bool accessError(int e) { return e == EACCES || e == EPERM; }

// The opening's failure in the service's Windows codes, for the trace.
quint32 win32Code(int e) {
  if (e == EAGAIN) return 231;                     // ERROR_PIPE_BUSY
  if (accessError(e)) return 5;                    // ERROR_ACCESS_DENIED
  if (e == ENOENT || e == ECONNREFUSED) return 2;  // ERROR_FILE_NOT_FOUND
  return 0;
}

ConnectFailure socketErrorKind(int e) {
  if (e == ENOENT || e == EAGAIN || e == 0) return ConnectFailure::kNotFound;
  if (e == ECONNREFUSED) return ConnectFailure::kRefused;
  if (accessError(e)) return ConnectFailure::kAccessDenied;
  return ConnectFailure::kOther;
}

// The texts of a connection that failed once open. They are the words the window has always
// shown for these failures (from the local socket class that once carried the requests), kept
// as they were, untranslated.
QString peerClosedText() { return QStringLiteral("QLocalSocket: Remote closed"); }
QString writeTimedOutText() { return QStringLiteral("QLocalSocket: Socket operation timed out"); }
QString streamErrorText(int e, bool writing) {
  if (e == 0 || e == EPIPE || e == ECONNRESET) return peerClosedText();
  return writing ? QStringLiteral("QLocalSocket: Unknown error %1").arg(e)
                 : QStringLiteral("QLocalSocket: Connection error");
}

// The peer must be root for the service's socket (whose folder only root can write) and the
// caller or root for any other one, before the request (a password, say) is written to it.
bool peerAllowed(const ucred& cred, bool serviceAddress) {
  if (serviceAddress) return cred.uid == expectedServiceUid();
  return cred.uid == 0 || cred.uid == ::geteuid();
}

// Whether a daemon serves address: a connection opens and its peer passes the peer rule. Nothing
// is written; the daemon sees a connection that closes at once. The real socket is dialled even
// while a test opener is in place: openers hand out one-shot ends of socket pairs.
bool serves(const QString& address, bool serviceAddress) {
  if (address.isEmpty()) return false;
  const OpenedSocket opened = connectUnix(address);
  if (opened.fd < 0) return false;
  ucred cred{};
  socklen_t credLen = sizeof(cred);
  const bool ok = ::getsockopt(opened.fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) == 0 &&
                  credLen == sizeof(cred) && peerAllowed(cred, serviceAddress);
  ::close(opened.fd);
  return ok;
}

QString chooseDefaultControlAddress() {
  const QString service = serviceControlAddress();
  if (serves(service, true)) return service;
  const QString user = userControlAddress();
  if (!user.isEmpty() && user != service && serves(user, false)) return user;
  return service;
}

// The routes that hand the daemon a profile's content or get it back: their peer must also be
// the service's own process.
bool serviceCheckedPath(const QString& path) {
  return path == QLatin1String("/v1/profiles/read-content") ||
         path == QLatin1String("/v1/profiles/update-content") ||
         path == QLatin1String("/v1/profiles/import-content");
}

// The peer is the main process of the active daemon service; false also when that cannot be
// learnt.
bool peerIsTheService(const ucred& cred, const ServiceManager* manager, int timeoutMs) {
  if (cred.pid <= 0) return false;
  std::optional<SystemdServiceManager> systemd;
  if (manager == nullptr) manager = &systemd.emplace(QDBusConnection::systemBus());
  const std::optional<ServiceUnitState> state =
      manager->queryService(daemonServiceUnit(), timeoutMs, nullptr);
  return state && state->activeState == QLatin1String("active") &&
         state->mainPid == static_cast<quint32>(cred.pid);
}

QByteArray requestBytes(const QByteArray& method, const QString& path, const QByteArray& body,
                        const QString& requestId) {
  QByteArray out;
  out.reserve(160 + body.size());
  out += method + ' ' + path.toUtf8() + " HTTP/1.1\r\n";
  out += "Host: velto\r\n";
  out += "X-Velto-Control-Version: " + controlProtocolVersion().toLatin1() + "\r\n";
  if (!requestId.isEmpty()) out += "X-Velto-Request-ID: " + requestId.toLatin1() + "\r\n";
  out += "Connection: close\r\n";
  if (!body.isEmpty()) {
    out += "Content-Type: application/json\r\n";
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

bool tracedPath(const QByteArray& method, const QString& path) {
  return method == "GET" &&
         (path == QLatin1String("/v1/status") || path == QLatin1String("/v1/traffic") ||
          path == QLatin1String("/v1/version"));
}

// Opening within the budget: a full listener queue is retried, anything else ends it at once. The
// descriptor, else -1 with the last error (0 when no attempt was made).
OpenedSocket openWithinBudget(const QString& address, const std::function<qint64()>& left,
                              const std::function<bool()>& canceled) {
  OpenedSocket last{.fd = -1, .error = 0};
  while (!canceled() && left() > 0) {
    const OpenedSocket opened = openSocket(address);
    if (opened.fd >= 0) return opened;
    last.error = opened.error;
    if (last.error != EAGAIN) break;
    const int wait = static_cast<int>(std::min(kStepMs, left()));
    if (wait == 0) break;
    ::poll(nullptr, 0, wait);
  }
  return last;
}

// Writing: the whole request, with bounded waits (each at most step()) while the socket is full,
// until it left, the budget ends, the flag is raised or the stream fails. What the kernel takes
// at the first attempt leaves at once, cancel or not. 0 when all of it left, else the errno of
// the failure, or ETIMEDOUT when time or the flag ended it.
int writeRequest(int fd, const QByteArray& request, const std::function<bool()>& stop,
                 const std::function<qint64()>& step) {
  qsizetype sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.constData() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return errno;
    if (stop()) return ETIMEDOUT;
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    ::poll(&p, 1, static_cast<int>(step()));
  }
  return 0;
}

// Reads what the socket holds now without waiting. ended: the stream ended (its errno in
// error, 0 for a plain end).
void readAvailable(int fd, QByteArray& buffer, bool& ended, int& error) {
  constexpr qsizetype kPiece = 64 * 1024;
  while (!ended && buffer.size() <= kMaxBufferBytes) {
    const qsizetype at = buffer.size();
    buffer.resize(at + kPiece);
    const ssize_t n = ::recv(fd, buffer.data() + at, kPiece, 0);
    buffer.resize(at + std::max<ssize_t>(n, 0));
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    ended = true;
    error = n < 0 ? errno : 0;
  }
}

// Reading: bounded waits (each at most step()) until the reply is complete, the stream ends, the
// deadline passes or the flag is raised. What came in is in buffer, its size in bytes; ended and
// error say whether and how the stream ended.
ResponseParser::Result readReply(int fd, ControlReply& reply, QByteArray& buffer, qint64& bytes,
                                 bool& ended, int& error, const std::function<bool()>& canceled,
                                 const std::function<bool()>& deadlinePassed,
                                 const std::function<qint64()>& step) {
  ResponseParser parser;
  ResponseParser::Result result = ResponseParser::Result::kIncomplete;
  auto parse = [&](bool final) {
    bytes = buffer.size();
    result = buffer.size() > kMaxBufferBytes ? ResponseParser::Result::kTooLarge
                                             : parser.parse(buffer, reply, final);
  };
  for (;;) {
    if (canceled() || ended || deadlinePassed()) break;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    ::poll(&p, 1, static_cast<int>(step()));
    const qsizetype before = buffer.size();
    readAvailable(fd, buffer, ended, error);
    if (buffer.size() == before) continue;
    parse(false);
    if (result == ResponseParser::Result::kTooLarge) break;
    if (result == ResponseParser::Result::kComplete && !canceled()) break;
  }
  if (result != ResponseParser::Result::kTooLarge &&
      (result != ResponseParser::Result::kComplete || canceled())) {
    // Only the end of the stream completes a body without a length: a deadline or a cancel
    // leaves it unfinished.
    readAvailable(fd, buffer, ended, error);
    parse(ended);
  }
  return result;
}

// Whether the peer may answer this request: its credentials read, the owner the address calls for,
// and for the service's checked paths the service manager's own process (asked within waitMs).
bool peerVerified(int fd, bool serviceAddress, const QString& path,
                  const ServiceManager* serviceManager, int waitMs) {
  ucred cred{};
  socklen_t credLen = sizeof(cred);
  const bool credOk =
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) == 0 && credLen == sizeof(cred);
  return credOk && peerAllowed(cred, serviceAddress) &&
         !(serviceAddress && serviceCheckedPath(path) &&
           !peerIsTheService(cred, serviceManager, waitMs));
}

// A request's trace line, written once, however the request ends.
struct TraceLine {
  bool on;
  TraceValues& values;
  QElapsedTimer& clock;
  ~TraceLine() {
    if (!on) return;
    values.totalMs = clock.elapsed();
    writeTraceLine(values);
  }
};

// Why the socket did not open, as the window shows it.
QString openFailureText(int lastError, bool serviceAddress) {
  if (serviceAddress) return accessError(lastError) ? accessDeniedText() : notRunningText();
  return connectErrorMessage(
      socketErrorKind(lastError),
      lastError == 0 ? QString() : QString::fromLocal8Bit(strerror(lastError)));
}

}  // namespace

QString controlProtocolVersion() { return QStringLiteral("1"); }

ScopedSocketOpener::ScopedSocketOpener(SocketOpener opener) {
  std::lock_guard lock(openerMu);
  previous_ = std::exchange(testOpener, std::move(opener));
}

ScopedSocketOpener::~ScopedSocketOpener() {
  std::lock_guard lock(openerMu);
  testOpener = std::move(previous_);
}

ControlReply sendRequest(const QString& address, const QByteArray& method, const QString& path,
                         const QByteArray& body, int timeoutMs, QString* errorText,
                         const std::atomic<bool>* cancelFlag,
                         const ServiceManager* serviceManager) {
  QElapsedTimer clock;
  clock.start();
  const bool tracing = qEnvironmentVariableIsSet("VELTO_CONTROL_TRACE");
  TraceValues trace;
  trace.path = path;
  if (tracing) trace.requestId = QUuid::createUuid().toString(QUuid::WithoutBraces);
  const TraceLine traceLine{tracing && tracedPath(method, path), trace, clock};

  const qint64 budget = timeoutMs >= 1 ? timeoutMs : kNoTimeoutBudgetMs;
  const bool readDeadline = timeoutMs >= 1;
  auto left = [&](qint64 limit) { return std::max<qint64>(0, limit - clock.elapsed()); };
  auto canceled = [&] { return cancelFlag != nullptr && cancelFlag->load(); };
  auto fail = [&](const QString& text) {
    if (errorText != nullptr) *errorText = text;
  };
  ControlReply reply;

  // Opening: a full listener queue is retried within the budget, anything else ends it at once.
  const bool serviceAddress = address == serviceControlAddress();
  const OpenedSocket opened = openWithinBudget(
      address, [&] { return left(budget); }, canceled);
  const int fd = opened.fd;
  if (fd < 0) {
    trace.win32 = win32Code(opened.error);
    reply.accessDenied = accessError(opened.error);
    fail(canceled() ? canceledText() : openFailureText(opened.error, serviceAddress));
    return reply;
  }
  if (!peerVerified(fd, serviceAddress, path, serviceManager,
                    static_cast<int>(std::max<qint64>(1, left(budget))))) {
    ::close(fd);
    fail(unverifiedServiceText());
    return reply;
  }

  // The descriptor is this call's from here on, and waits go through poll, never the socket.
  const struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    fail(QStringLiteral("QLocalSocket: Unknown error %1").arg(errno));
    return reply;
  }

  // Writing: the whole request, then bounded waits while the socket is full.
  trace.phase = QStringLiteral("write");
  trace.openMs = clock.elapsed();
  const QByteArray request = requestBytes(method, path, body, trace.requestId);
  const int writeError = writeRequest(
      fd, request, [&] { return canceled() || left(budget) == 0; },
      [&] { return std::min(kStepMs, left(budget)); });
  if (writeError != 0) {
    fail(canceled()                ? canceledText()
         : writeError == ETIMEDOUT ? writeTimedOutText()
                                   : streamErrorText(writeError, true));
    return reply;
  }

  // Reading: bounded waits until the reply is complete, the stream ends, the deadline passes or
  // the flag is raised.
  trace.phase = QStringLiteral("response");
  trace.writeDoneMs = clock.elapsed();
  QByteArray buffer;
  bool ended = false;
  int readError = 0;
  auto deadlinePassed = [&] { return readDeadline && left(timeoutMs) == 0; };
  const ResponseParser::Result result =
      readReply(fd, reply, buffer, trace.bytes, ended, readError, canceled, deadlinePassed,
                [&] { return readDeadline ? std::min(kStepMs, left(timeoutMs)) : kStepMs; });
  if (result == ResponseParser::Result::kComplete && !canceled()) {
    trace.phase = QStringLiteral("done");
    trace.http = reply.status;
    return reply;
  }
  if (canceled()) {
    fail(canceledText());
  } else if (result == ResponseParser::Result::kTooLarge) {
    fail(QStringLiteral("control response too large"));
  } else if (deadlinePassed()) {
    fail(timedOutText());
  } else {
    fail(ended ? streamErrorText(readError, false) : QStringLiteral("invalid control response"));
  }
  reply.received = !buffer.isEmpty();
  reply.timedOut = deadlinePassed();
  return reply;
}

}  // namespace ControlClient

QString defaultControlAddress() { return ControlClient::chooseDefaultControlAddress(); }

}  // namespace velto::gui
