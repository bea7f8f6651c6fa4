// Kill switch and repair routes.
#include "base/io_pool.h"
#include "control/api/records.h"
#include "control/server/handlers.h"

namespace velto::control::server {

namespace {

// GET reads the switch; POST sets the switch itself, or its allow-LAN setting, from "enabled".
boost::asio::awaitable<void> killSwitchToggle(Server::Impl& s, ResponseWriter& w, Request& r,
                                              bool allow_lan) {
  if (!multiShape(s, w, r, true)) co_return;
  if (r.method == "GET") {
    // Blocking: the status reads the packet filter's table.
    Result<state::KillSwitchStatus> st =
        co_await s.pool->RunBlocking([&] { return s.ops->KillSwitchStatus(r.ctx); });
    reply(s, w, st);
    co_return;
  }
  if (r.method != "POST") {
    methodNotAllowed(s, w, r);
    co_return;
  }
  api::killSwitchRequest req;
  if (!decodeBody(s, w, r, req)) co_return;
  Result<state::KillSwitchStatus> st = Fail(ErrInvalidInput);
  if (allow_lan) {
    st = co_await s.ops->SetKillSwitchAllowLAN(r.ctx, req.Enabled);
  } else {
    st = co_await s.ops->SetKillSwitch(r.ctx, req.Enabled);
  }
  reply(s, w, st);
}

}  // namespace

boost::asio::awaitable<void> handleKillSwitch(Server::Impl& s, ResponseWriter& w, Request& r) {
  return killSwitchToggle(s, w, r, false);
}

boost::asio::awaitable<void> handleKillSwitchAllowLAN(Server::Impl& s, ResponseWriter& w,
                                                      Request& r) {
  return killSwitchToggle(s, w, r, true);
}

boost::asio::awaitable<void> handleKillSwitchMode(Server::Impl& s, ResponseWriter& w, Request& r) {
  // The multi-method shape with POST alone, so a GET says 405 naming GET, not the router's 404
  // an older daemon gives.
  if (!multiShape(s, w, r, true)) co_return;
  if (r.method != "POST") {
    methodNotAllowed(s, w, r);
    co_return;
  }
  api::killSwitchModeRequest req;
  if (!decodeBody(s, w, r, req)) co_return;
  Result<state::KillSwitchStatus> st = co_await s.ops->SetKillSwitchMode(r.ctx, req.Mode);
  reply(s, w, st);
}

boost::asio::awaitable<void> handleKillSwitchRepair(Server::Impl& s, ResponseWriter& w,
                                                    Request& r) {
  if (!readShape(s, w, r, "POST", true)) co_return;
  Result<state::KillSwitchStatus> st = co_await s.ops->RepairKillSwitch(r.ctx);
  reply(s, w, st);
}

void handleControlPlaneHelperRepair(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!readShape(s, w, r, "POST", false)) return;
  reply(s, w, RepairControlPlaneHelper(r.ctx));
}

boost::asio::awaitable<void> handleVPNRepair(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!readShape(s, w, r, "POST", false)) co_return;
  Result<state::VPNRepairResult> repaired = co_await RepairVPN(r.ctx, *s.service);
  reply(s, w, repaired);
}

}  // namespace velto::control::server
