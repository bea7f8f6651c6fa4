// Connect, disconnect and account session routes. The connect route is the one handler with
// real decisions: which of the six connect operations a request names, and whether its
// transport type may go with that target. The login body carries a password and the purchase
// URL the session's web token: neither is logged here.
#include "base/io_pool.h"
#include "base/unicode.h"
#include "control/api/api.h"
#include "control/api/records.h"
#include "control/server/handlers.h"

namespace velto::control::server {

namespace {

// The user and purchase-URL routes: the authentication sentinel through the business statuses
// (401), any other failure 404.
template <typename T>
void replyAccount(Server::Impl& s, ResponseWriter& w, const Result<T>& res) {
  if (!res && !errors::Is(res.error(), ErrAuthentication)) {
    writeError(w, 404, s.version, res.error());
    return;
  }
  reply(s, w, res);
}

}  // namespace

boost::asio::awaitable<void> handleConnect(Server::Impl& s, ResponseWriter& w, Request& r) {
  api::connectRequest req;
  if (!commandShape(s, w, r, true, req)) co_return;
  // Trimmed for counting only: the operations receive the values as sent.
  const bool by_config = !unicode::TrimSpace(req.ConfigPath).empty();
  const bool profile = !unicode::TrimSpace(req.Profile).empty();
  const bool node = !unicode::TrimSpace(req.Node).empty();
  const bool selector = !unicode::TrimSpace(req.Selector).empty();
  const int count = int(by_config) + int(profile) + int(node) + int(selector) + int(req.Smart);
  if (count > 1) {
    s.writeBusinessError(w, errors::Errorf("%w: exactly one of config_path, profile, node, "
                                           "selector, or smart group connect is required",
                                           ErrInvalidInput));
    co_return;
  }
  if (count == 1 && !by_config) {
    if (Status st = api::requireConnectTypeWithoutConfig(req.Type); !st) {
      s.writeBusinessError(w, st.error());
      co_return;
    }
  }
  Result<state::DaemonStatus> res = Fail(ErrInvalidInput);
  if (count == 0) {
    res = co_await s.ops->ConnectDefault(r.ctx);
  } else if (selector) {
    res = co_await s.ops->ConnectSmart(r.ctx, req.Selector);
  } else if (req.Smart) {
    res = co_await s.ops->ConnectGroup(r.ctx, req.Group);
  } else if (node) {
    res = co_await s.ops->ConnectNode(r.ctx, req.Node);
  } else if (profile) {
    res = co_await s.ops->connectProfile(r.ctx, req.Profile, false);
  } else {
    Result<std::string> type = api::ParseConnectProtocol(req.Type);
    if (!type) {
      s.writeBusinessError(w, type.error());
      co_return;
    }
    res = co_await s.ops->ConnectConfig(r.ctx, req.ConfigPath, *type);
  }
  reply(s, w, res);
}

boost::asio::awaitable<void> handleDisconnect(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!readShape(s, w, r, "POST", true)) co_return;
  Result<state::DaemonStatus> st = co_await s.ops->Disconnect();
  reply(s, w, st);
}

boost::asio::awaitable<void> handleLogin(Server::Impl& s, ResponseWriter& w, Request& r) {
  api::loginRequest req;
  if (!commandShape(s, w, r, true, req)) co_return;
  Result<state::DaemonStatus> st = co_await s.service->account().Login(
      r.ctx, std::move(req.Username), std::move(req.Password), req.RememberMe);
  reply(s, w, st);
}

boost::asio::awaitable<void> handleLogout(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!readShape(s, w, r, "POST", true)) co_return;
  // Blocking: the store's file write, the fake-IP owner's scope move and the stale runtime's stop.
  Result<state::DaemonStatus> st =
      co_await s.pool->RunBlocking([&] { return s.service->account().Logout(); });
  if (!st) {
    writeError(w, 500, s.version, st.error());
    co_return;
  }
  writeJSON(w, 200, s.version, *st);
}

boost::asio::awaitable<void> handleUser(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!readShape(s, w, r, "GET", false)) co_return;
  Result<state::UserInfo> user = co_await s.service->account().User();
  replyAccount(s, w, user);
}

boost::asio::awaitable<void> handleAccountPurchaseURL(Server::Impl& s, ResponseWriter& w,
                                                      Request& r) {
  if (!readShape(s, w, r, "GET", true)) co_return;
  Result<std::string> url = co_await s.service->account().PurchaseURL(queryValue(r.query, "lang"));
  if (!url) {
    replyAccount(s, w, Result<api::purchaseURLResponse>(Fail(url.error())));
    co_return;
  }
  writeJSON(w, 200, s.version, api::purchaseURLResponse{*url});
}

}  // namespace velto::control::server
