// Mode, local network and proxy routes. Two simple values are checked here, before any service
// call, so a bad one leaves the state untouched; the per-user agent's routes pass the caller.
#include "base/unicode.h"
#include "control/api/records.h"
#include "control/server/handlers.h"
#include "state/mode.h"
#include "state/words.h"

namespace velto::control::server {

// No field is tested here: the five values go to SetModeContext as decoded, and its error, if any,
// becomes the reply.
boost::asio::awaitable<void> handleMode(Server::Impl& s, ResponseWriter& w, Request& r) {
  api::modeRequest req;
  if (!commandShape(s, w, r, true, req)) co_return;
  state::ModeState mode;
  mode.Transport = req.Transport;
  mode.Policy = req.Policy;
  mode.Region = req.Region;
  mode.SplitProfile = req.SplitProfile;
  mode.ProxySplitProfile = req.ProxySplitProfile;
  Result<state::ModeState> res = co_await s.ops->SetModeContext(r.ctx, std::move(mode));
  reply(s, w, res);
}

boost::asio::awaitable<void> handleLocalNetwork(Server::Impl& s, ResponseWriter& w, Request& r) {
  api::proxyToggleRequest req;
  if (!commandShape(s, w, r, true, req)) co_return;
  // The pair is the normalised mode and whether the text named one at all. Wrapping
  // ErrInvalidInput with %w keeps the sentinel findable by errors::Is under the longer text.
  auto [value, ok] = state::NormalizeLocalNetworkMode(req.Value);
  if (!ok) {
    s.writeBusinessError(
        w, errors::Errorf("%w: local_network value must be direct or protected", ErrInvalidInput));
    co_return;
  }
  // From here on the normalised word is used, not the client's spelling.
  std::string word = value.str();
  Result<state::ModeState> res = co_await s.ops->SetLocalNetworkPreference(std::move(word));
  reply(s, w, res);
}

boost::asio::awaitable<void> handleProxyListen(Server::Impl& s, ResponseWriter& w, Request& r) {
  api::proxyListenersRequest req;
  if (!commandShape(s, w, r, true, req)) co_return;
  // The caller decides whether the listeners may leave loopback: read from the peer on either
  // socket, and refused in the API's 403 form.
  controlCaller caller = controlCallerWithPeer(r, s.opts);
  Result<state::ProxyListenResult> res = co_await s.ops->SetProxyListenersContext(
      r.ctx, std::move(req.ProxyListeners), std::move(caller));
  // Only a refusal for lack of rights becomes 403; any other failure is 400. The result is tested
  // before its error is read, since a successful one holds none.
  const bool forbidden = !res && errors::Is(res.error(), ErrAuthentication);
  replyFixed(s, w, res, forbidden ? 403 : 400);
}

boost::asio::awaitable<void> handleProxyLAN(Server::Impl& s, ResponseWriter& w, Request& r) {
  api::proxyToggleRequest req;
  if (!commandShape(s, w, r, true, req)) co_return;
  // Case and surrounding blanks do not count: " ON " becomes "on" and is accepted, while "true",
  // "1" or an empty value is refused below.
  const std::string value = unicode::ToLower(unicode::TrimSpace(req.Value));
  if (value != "on" && value != "off") {
    s.writeBusinessError(w,
                         errors::Errorf("%w: proxy_lan value must be on or off", ErrInvalidInput));
    co_return;
  }
  // Only two words get past the test above, so whatever is not "on" is "off".
  const bool on = value == "on";
  Result<state::ModeState> res = co_await s.ops->SetProxyLANPreference(on);
  reply(s, w, res);
}

void handleProxySystemProxy(Server::Impl& s, ResponseWriter& w, Request& r) {
  api::proxyToggleRequest req;
  if (!commandShape(s, w, r, true, req)) return;
  // The value is passed on as sent, without the trimming and on/off test of the LAN route. The
  // caller goes with it because the setting is made on behalf of one user, and on a per-user
  // socket that identity has to come from the peer.
  reply(
      s, w,
      s.ops->SetSystemProxyPreferenceForCaller(r.ctx, req.Value, controlCallerWithPeer(r, s.opts)));
}

void handleProxyDesired(Server::Impl& s, ResponseWriter& w, Request& r) {
  // Open to every caller the middleware admits: the per-user agents poll it.
  if (!readShape(s, w, r, "GET", false)) return;
  reply(s, w, s.ops->SystemProxyDesired());
}

void handleProxyAgentStatus(Server::Impl& s, ResponseWriter& w, Request& r) {
  // The body is decoded straight into the state's own type. It says what the agent reports, while
  // who is reporting is taken from the socket by controlCallerWithPeer.
  state::SystemProxyAgentStatus report;
  if (!commandShape(s, w, r, false, report)) return;
  if (Status st =
          s.ops->ReportSystemProxyAgentStatus(controlCallerWithPeer(r, s.opts), std::move(report));
      !st) {
    s.writeBusinessError(w, st.error());
    return;
  }
  // The service returns a bare Status, so there is no state to send back and success is this fixed
  // word.
  writeJSON(w, 200, s.version, api::agentStatusResponse{"ok"});
}

void handleProxyRepair(Server::Impl& s, ResponseWriter& w, Request& r) {
  api::proxyRepairRequest req;
  if (!commandShape(s, w, r, false, req)) return;
  reply(s, w,
        s.ops->RepairProxyForCallerWithOptions(r.ctx, req.Force, controlCallerFromRequest(r)));
}

}  // namespace velto::control::server
