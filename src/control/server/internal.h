// Inside the control server: one request as the handlers see it, the reply writer, the handler
// chain's pieces and the wire helpers every handler writes through.
#pragma once

#include <sys/types.h>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/thread_wait.h"
#include "control/api/api.h"
#include "control/runtime/caller.h"
#include "control/server/server.h"
#include "control/server/status_reply.h"
#include "platform/pipe/pipe.h"

namespace velto::control::server {

// Header fields in arrival order; names compared without regard to case.
class Headers {
 public:
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;
  Headers header;
  std::string body;
  // The body was over the server's limit: it was not read (body is empty) and the connection
  // closes after the reply. The route answers it: the router with 413 "request body is too
  // large", unless the route reads its bodies under a limit of its own and says so itself.
  bool bodyTooLarge = false;
  Context ctx;  // carries the caller, the authorisation mark; ends when the client goes away
};

// The reply of one request: the status is 200 until a handler sets one (the first wins).
class ResponseWriter {
 public:
  Headers& header() { return header_; }
  void WriteHeader(int status) {
    if (!wrote_header_) {
      status_ = status;
      wrote_header_ = true;
    }
  }
  void Write(std::string_view data) {
    WriteHeader(200);
    body_.append(data);
  }
  int status() const { return status_; }
  bool written() const { return wrote_header_; }
  std::string& body() { return body_; }
  // The whole error behind a shortened error reply, for the request log; empty when the reply
  // holds it all.
  std::string& errorDetail() { return error_detail_; }

 private:
  Headers header_;
  int status_ = 200;
  bool wrote_header_ = false;
  std::string body_;
  std::string error_detail_;
};

// A route written as a plain function; the route table runs it on the pool's blocking side.
using Handler = std::function<void(ResponseWriter&, Request&)>;
// What the server awaits for a request: the middleware chain and the routes that are coroutines
// (connect, disconnect, mode, kill switch, local network), which run on the connection's strand
// and park no thread.
using AsyncHandler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

// ---- the wire (every handler writes through these) ----

void setVersionHeaders(ResponseWriter& w, std::string_view version);
// The value is encoded straight into the reply's body (api::EncodeJSONBody's form: compact JSON
// and a line feed), with room made at once for a reply the size of a status.
template <typename T>
void writeJSON(ResponseWriter& w, int status, std::string_view version, const T& value) {
  setVersionHeaders(w, version);
  w.WriteHeader(status);
  std::string& body = w.body();
  body.reserve(body.size() + 4096);
  json::Encoder e(body);
  e.Value(value);
  body.push_back('\n');
}
// {"error": err's text}, or the status's reason phrase when err is empty. The text stays under
// 1 KB (kMaxErrorReplyText and "..."); the whole error (and a backend fallback's whole chain)
// is kept in w.errorDetail() for the request log.
inline constexpr size_t kMaxErrorReplyText = 1000;
void writeError(ResponseWriter& w, int status, std::string_view version, const Error& err);
// The router's own not-found: plain text, no version headers, no error body.
void writeRouterNotFound(ResponseWriter& w);

// ---- caller identity ----

// Per connection: the peer's credentials, read once, and whether it came in on the service's
// socket.
struct connInfo {
  bool servicePipe = false;
  std::optional<pipe::PeerCredentials> peer;
  Error peerErr;
};

// The caller of a request on the service's socket from its peer credentials: SID and UID the
// uid in decimal, GID and Groups the connecting process's own (what acting with its rights
// uses), IsSystem for root, IsOperator for root or a member of opts.operatorGroup, IsAdmin for
// root or a member of one of opts.adminGroups, Username from the account database. Membership
// is read from the account database for the uid (getgrouplist), never from what the process
// carries. The options' seams (ServerSeams::callerOf) stand in for it.
Result<controlCaller> resolveControlCaller(const pipe::PeerCredentials& peer,
                                           const ServerOptions& opts);

// The id of the group with that name in the account database; none when there is no such group.
std::optional<gid_t> groupID(const std::string& name);

controlCaller controlCallerFromRequest(const Request& r);
// The caller as identified on the service socket; on a per-user socket, where no caller is
// attached, the peer's identity read from the socket (IsServicePipe false), so that the agent of
// a user's own daemon reports under its uid.
controlCaller controlCallerWithPeer(const Request& r, const ServerOptions& opts);
Context contextWithDaemonControlAuthorization(const Context& ctx);
Context contextWithConnInfo(const Context& ctx, std::shared_ptr<const connInfo> info);
std::shared_ptr<const connInfo> connInfoFromContext(const Context& ctx);

// ---- the route table ----

// Registers the 70 routes on an exact-path router; the two internal ones run the handlers given.
std::map<std::string, AsyncHandler> buildRoutes(Server::Impl& s, Handler shutdown, Handler restart);
// The number of routes buildRoutes registers.
inline constexpr size_t kRouteCount = 70;

// ---- the trace queue ----

// Lines of polled routes while control debugging is on: 128 pending at most, offered without
// waiting, drained by one worker in arrival order; a burst of drops is reported once, in front
// of the next line that gets through.
class controlTrace {
 public:
  static constexpr size_t kCapacity = 128;
  // False when the queue is full: the line is then counted as dropped.
  bool Offer(std::string line);
  // Until ctx ends: waits for a line and writes it, preceded by "control trace dropped=N" when
  // `dropped` counted lines since the last one.
  void Drain(const Context& ctx, std::atomic<uint64_t>& dropped,
             const std::function<void(const std::string&)>& write);

 private:
  std::mutex mu_;
  ContextCondition cond_;
  std::deque<std::string> lines_;
};

// ---- the server's inside ----

struct Server::Impl {
  Server* server = nullptr;
  ServerOptions opts;
  Service* service = nullptr;
  // The operations of later families: the service itself unless a test gave a double.
  controlOperations* ops = nullptr;
  std::unique_ptr<controlOperations> ownOps;  // the service's own, when no double was given
  // The GUI installer download manager the service was given; none until the update wave.
  std::shared_ptr<updateDownloadManager> guiDownload;
  std::string version;
  Clock* clock = nullptr;
  // The handlers' blocking side: the options' pool, else one of the server's own.
  IoPool* pool = nullptr;
  std::unique_ptr<IoPool> ownPool;

  // Guards shutdown and restart only.
  std::mutex mu;
  std::optional<CancelFunc> shutdown;
  std::unique_ptr<selfRestartCommand> restart;

  // The status route's body writers (status_reply.h).
  statusJSONWriters statusWriters;

  std::once_flag traceOnce;
  std::shared_ptr<controlTrace> traceQueue;  // absent when the drain worker was not admitted
  std::atomic<uint64_t> traceDropped{0};

  void setShutdown(CancelFunc cancel);
  void clearShutdown();
  void requestShutdown();
  Status prepareSelfRestart();
  void startPendingRestart();

  // Writes the 403 itself; empty when allowed.
  Error requireDaemonControl(ResponseWriter& w, Request& r);
  // Who may command this daemon at all, before any route runs: on the service's socket root and
  // the operator group's members, on a user's socket its owner (this process's user) and root.
  // Writes the 403 itself; empty when allowed.
  Error requireCommandRights(ResponseWriter& w, Request& r);
  // The method, then the version; writes the error reply itself.
  Error requireMethodVersion(ResponseWriter& w, Request& r, std::string_view method);
  void writeBusinessError(ResponseWriter& w, const Error& err);

  AsyncHandler controlRequestLogMiddleware(AsyncHandler next);
  AsyncHandler controlServerRequestMiddleware(AsyncHandler next);
  AsyncHandler controlAuthorizationMiddleware(AsyncHandler next);
  void enqueueControlTrace(std::string line);

  void handleShutdown(ResponseWriter& w, Request& r);
  void handleRestart(ResponseWriter& w, Request& r);
};

bool controlRequestLogImportant(const Request& r);
std::string controlTraceTime(Time t);

}  // namespace velto::control::server
