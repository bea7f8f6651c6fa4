// The desktop program's one road to the daemon: ControlClient::sendRequest opens a fresh
// connection to the control socket, writes one HTTP/1.1 request, reads one reply and closes.
//
//   QString error;
//   ControlReply r = ControlClient::sendRequest(defaultControlAddress(), "GET", "/v1/status",
//                                               {}, 2000, &error, &worker.cancel);
//   if (r.status / 100 != 2) ControlClient::requestFailureMessage(r, &error);
//
// Threads: the call blocks its thread and needs no event loop. Every wait inside it is at most
// 250 ms, so a cancel flag raised by another thread (the only datum shared with it) is seen
// within 250 ms. Nothing outlives the call; several threads may run requests at once.
//
// Opening: the socket is connected here with plain calls (and then written and read through
// poll), so that the failure can be told apart (busy, denied, absent) and the peer checked before
// a byte leaves: the service's address needs a peer of uid 0 (its folder is root's), any other
// one the caller's own uid or 0. A refused peer is closed unread with "Could not verify the Velto
// service.". On the service's address the three profile-content routes
// ("/v1/profiles/read-content", "update-content", "import-content") also need the peer's process to
// be the main process of the active `veltod.service`; when that cannot be learnt (no systemd, the
// unit not loaded) the text is the same.
//
// Errors: a failed request raises nothing; its caller reads the reply and errorText, which is
// written only when the request fails.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

#include <atomic>
#include <functional>

namespace velto::gui {

class ServiceManager;

// The result of one request.
struct ControlReply {
  int status = 0;          // the code of a complete reply (head and whole body); 0 otherwise
  int statusLineCode = 0;  // the code of a valid status line once the whole head arrived
  bool accessDenied = false;
  bool received = false;  // read failed after at least one byte of the reply arrived
  bool timedOut = false;  // read failed when the reading deadline had passed
  QByteArray body;        // de-chunked; only of a complete reply
  // Every header but Content-Length, the name trimmed and lower-cased, the value trimmed with
  // its case kept, the later of two winning; filled once the head arrived, also when the read
  // then failed.
  QMap<QByteArray, QByteArray> headers;

  bool operator==(const ControlReply&) const = default;
};

// A complete reply whose status is 2xx: the route decodes its body.
inline bool isSuccess(const ControlReply& reply) {
  return reply.status >= 200 && reply.status <= 299;
}

// The service's control socket, "/run/velto/control.sock".
QString serviceControlAddress();
// This user's own daemon's socket, where `velto daemon` and `velto start` put it:
// $XDG_CACHE_HOME/VeltoCLI/control.sock ($XDG_CACHE_HOME when absolute, else ~/.cache); empty
// when neither is known.
QString userControlAddress();
// The socket the program asks when no --control-address is given, by the rule the command line
// follows: the service's when something serves it as root, else this user's own daemon's when it
// serves there as this user, else the service's (whose failure texts and recovery then apply).
// Each call connects to find out, without sending a byte.
QString defaultControlAddress();
// Which daemon an address is, for the one line that says which was asked: "the service's daemon
// (/run/velto/control.sock)", "your daemon (<path>)" or "the daemon at <path>".
QString controlAddressLabel(const QString& address);

namespace ControlClient {

// "1": the version header of every request, and what the daemon's api_version must be.
QString controlProtocolVersion();

// method "GET", "POST" or "DELETE"; path with its query, sent unchanged; an empty body sends no
// body headers. timeoutMs below 1: 30000 ms to open and write, and no reading deadline.
// serviceManager answers the profile-content routes' service check; null: systemd on the
// system bus.
ControlReply sendRequest(const QString& address, const QByteArray& method, const QString& path,
                         const QByteArray& body, int timeoutMs, QString* errorText = nullptr,
                         const std::atomic<bool>* cancelFlag = nullptr,
                         const ServiceManager* serviceManager = nullptr);

// The largest head and the largest de-chunked body a reply may have; beyond, the read fails with
// "control response too large" rather than growing without bound.
inline constexpr qsizetype kMaxHeadBytes = 64 * 1024;
inline constexpr qsizetype kMaxBodyBytes = 64 * 1024 * 1024;

// One attempt to connect a stream socket to address: the connected descriptor (which the caller
// then owns), or -1 and the errno of the failure. EAGAIN (the listener's queue is full) is retried
// within the budget; any other error ends the opening at once.
struct OpenedSocket {
  int fd = -1;
  int error = 0;
};
using SocketOpener = std::function<OpenedSocket(const QString& address)>;

// For tests: every request of the process opens its sockets through `opener` while this object
// lives (to inject EACCES, EAGAIN or ENOENT, or to hand over one end of a socket pair).
class ScopedSocketOpener {
 public:
  explicit ScopedSocketOpener(SocketOpener opener);
  ~ScopedSocketOpener();
  ScopedSocketOpener(const ScopedSocketOpener&) = delete;
  ScopedSocketOpener& operator=(const ScopedSocketOpener&) = delete;

 private:
  SocketOpener previous_;
};

// For tests: while this object lives, the service's socket is `address` and the peer expected
// on it has `uid` (root otherwise), and the user's own socket is `userAddress` (none when empty),
// so that a worker with the default-socket flag can be made over a fake daemon. The product never
// makes one.
class ScopedDefaultControlAddress {
 public:
  ScopedDefaultControlAddress(QString address, uint uid, QString userAddress = {});
  ~ScopedDefaultControlAddress();
  ScopedDefaultControlAddress(const ScopedDefaultControlAddress&) = delete;
  ScopedDefaultControlAddress& operator=(const ScopedDefaultControlAddress&) = delete;
};

}  // namespace ControlClient
}  // namespace velto::gui
