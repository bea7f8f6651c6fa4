/*
 * Works out who is calling over a control socket and whether the request may go on. What is known
 * of the connection travels in the request's context; the request middleware turns its peer
 * credentials into a caller and puts that in the context too. The authorization middleware reads
 * both, then either answers 403 or marks the context as authorised and calls the next handler. The
 * request middleware must therefore run first: a service pipe request that has no caller in its
 * context is refused.
 */
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "base/unicode.h"
#include "control/server/internal.h"
#include "control/runtime/caller_read.h"
#include "log/logx/logx.h"

namespace velto::control::server {

namespace {
// Only the presence of this key counts; the value stored under it is not read.
const ContextKey kAuthorizedKey{"control authorised"};
const ContextKey kConnInfoKey{"control connection"};

}  // namespace

// An empty name matches no group, so an unset group option gives nobody rights.
std::optional<gid_t> groupID(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::vector<char> buf(16384);
  group gr{};
  group* out = nullptr;
  // A name that does not exist can return 0 with out left null, so both are checked. An entry too
  // large for buf fails with ERANGE and counts as not found.
  if (::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &out) != 0 || out == nullptr) {
    return std::nullopt;
  }
  return out->gr_gid;
}

// Failed lookups here withhold rights instead of returning an error. With operatorGroup resolving
// to gid 27, uid 1000 is an operator only if its account's groups include 27; peer.groups fills
// Groups but decides nothing.
Result<controlCaller> resolveControlCaller(const pipe::PeerCredentials& peer,
                                           const ServerOptions& opts) {
  controlCaller c;
  c.SID = std::to_string(peer.uid);
  c.UID = c.SID;
  c.GID = std::to_string(peer.gid);
  for (gid_t g : peer.groups) c.Groups.push_back(std::to_string(g));
  c.IsSystem = peer.uid == 0;
  c.IsAdmin = c.IsSystem;
  c.IsOperator = c.IsSystem;
  if (!c.IsSystem) {
    // Membership by the account database for the uid: what the process carries could be a
    // group it was started with, not one the machine's administrator gave its user. A uid
    // without an account is a member of nothing.
    if (Result<callerRights> account = callerRightsForUID(peer.uid)) {
      auto member = [&](const std::string& name) {
        std::optional<gid_t> id = groupID(name);
        return id && std::find(account->groups.begin(), account->groups.end(), *id) !=
                         account->groups.end();
      };
      c.IsOperator = member(opts.operatorGroup);
      c.IsAdmin = std::any_of(opts.adminGroups.begin(), opts.adminGroups.end(), member);
    }
  }
  // A lookup failure only leaves the name empty: the uid still identifies the caller.
  c.Username = pipe::AccountNameForSID(c.SID).value_or("");
  return c;
}

namespace {

Result<controlCaller> resolveCaller(const pipe::PeerCredentials& peer, const ServerOptions& opts) {
  return opts.seams->callerOf(peer, opts);
}

}  // namespace

controlCaller controlCallerFromRequest(const Request& r) {
  return controlCallerFromContext(r.ctx).value_or(controlCaller{});
}

// Serves requests the middleware passed on without a caller, by resolving the peer on demand. A
// missing peer or a failed resolution gives a blank caller, and the error is dropped.
controlCaller controlCallerWithPeer(const Request& r, const ServerOptions& opts) {
  if (std::optional<controlCaller> c = controlCallerFromContext(r.ctx)) return *c;
  std::shared_ptr<const connInfo> info = connInfoFromContext(r.ctx);
  if (info == nullptr || !info->peer) return controlCaller{};
  Result<controlCaller> c = resolveCaller(*info->peer, opts);
  return c ? *c : controlCaller{};
}

Context contextWithDaemonControlAuthorization(const Context& ctx) {
  return Context::WithValue(ctx, kAuthorizedKey, true);
}

Context contextWithConnInfo(const Context& ctx, std::shared_ptr<const connInfo> info) {
  return Context::WithValue(ctx, kConnInfoKey, std::move(info));
}

std::shared_ptr<const connInfo> connInfoFromContext(const Context& ctx) {
  if (const std::any* v = ctx.Value(kConnInfoKey)) {
    // The cast must name exactly the type contextWithConnInfo stores; any other gives null.
    if (auto* p = std::any_cast<std::shared_ptr<const connInfo>>(v)) return *p;
  }
  return nullptr;
}

AsyncHandler Server::Impl::controlServerRequestMiddleware(AsyncHandler next) {
  // A plain function that hands back the next step's awaitable: nothing here waits.
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    std::shared_ptr<const connInfo> info = connInfoFromContext(r.ctx);
    if (info == nullptr || !info->servicePipe) return next(w, r);
    controlCaller caller;
    if (!info->peer) {
      // A failure is carried in Err instead of being answered here; requireDaemonControl turns it
      // into the 403.
      caller.Err = info->peerErr ? info->peerErr : Error::New("peer credentials unavailable");
    } else if (Result<controlCaller> c = resolveCaller(*info->peer, opts)) {
      caller = std::move(*c);
    } else {
      caller = controlCaller{};
      caller.Err = c.error();
    }
    caller.IsServicePipe = true;
    r.ctx = contextWithControlCaller(r.ctx, std::move(caller));
    return next(w, r);
  };
}

// An empty Error lets the request pass; otherwise the 403 is already written and the caller must
// not reply again.
Error Server::Impl::requireDaemonControl(ResponseWriter& w, Request& r) {
  if (const std::any* v = r.ctx.Value(kAuthorizedKey); v != nullptr) return {};
  const std::optional<controlCaller> c = controlCallerFromContext(r.ctx);
  if (!c || !c->IsServicePipe) return {};
  if (!c->Err && (c->IsSystem || !unicode::TrimSpace(c->SID).empty())) return {};
  Error err =
      errors::Errorf("%w: authenticated Windows user or LocalSystem is required for this operation",
                     ErrAuthentication);
  if (c->Err) {
    logx::Warnf("resolve Windows control caller failed: %v", c->Err);
    // The cause goes to the log alone; the reply says only that the identity is unavailable.
    err = errors::Errorf("%w: caller identity unavailable", err);
  }
  writeError(w, 403, version, err);
  return err;
}

Error Server::Impl::requireCommandRights(ResponseWriter& w, Request& r) {
  std::shared_ptr<const connInfo> info = connInfoFromContext(r.ctx);
  if (info == nullptr) return {};  // not from a socket: the process itself
  Error err;
  if (info->servicePipe) {
    const std::optional<controlCaller> c = controlCallerFromContext(r.ctx);
    // Root passes because resolveControlCaller makes uid 0 an operator; IsAdmin alone is not
    // enough.
    if (c && !c->Err && c->IsOperator) return {};
    err = errors::Errorf("%w: only root and members of the group %s may command the service",
                         ErrAuthentication, opts.operatorGroup);
  } else {
    // The socket's mode keeps other users out; this holds where the mode was widened.
    const uid_t owner = config::effectiveUIDFunc();
    // For a daemon running as uid 1000, peers 1000 and 0 pass and 1001 gets the 403.
    if (info->peer && (info->peer->uid == owner || info->peer->uid == 0)) return {};
    err = info->peer ? errors::Errorf(
                           "%w: only uid %d, the daemon's owner, and root may command "
                           "this daemon",
                           ErrAuthentication, static_cast<int64_t>(owner))
                     : errors::Errorf("%w: caller identity unavailable", ErrAuthentication);
  }
  writeError(w, 403, version, err);
  return err;
}

namespace {
// Gives the middleware something to await once the reply has been written.
boost::asio::awaitable<void> answered() { co_return; }
}  // namespace

AsyncHandler Server::Impl::controlAuthorizationMiddleware(AsyncHandler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    // The second check is skipped when the first refuses, so only one reply is written.
    if (requireDaemonControl(w, r) || requireCommandRights(w, r)) return answered();
    r.ctx = contextWithDaemonControlAuthorization(r.ctx);
    return next(w, r);
  };
}

}  // namespace velto::control::server
