// The session heartbeat of a live node connection: one worker per authorized node or smart record
// tells the backend at intervals that this device still uses the connection, and ends the
// connection when the answer says the account expired or the device was deactivated.
#include "control/connect/heartbeat.h"

#include <algorithm>

#include "base/unicode.h"
#include "connectconfig/connectconfig.h"

namespace velto::control {

namespace {

using boost::asio::ip::address;

std::string protocolKey(std::string_view protocol) {
  return unicode::ToLower(unicode::TrimSpace(protocol));
}

}  // namespace

// ---- pure rules ----

std::optional<std::string> heartbeatAPIProtocol(std::string_view protocol) {
  const std::string p = protocolKey(protocol);
  if (p == "ov" || p == "openvpn") return "OPENVPN";
  if (p == "veltovpn" || p == "veltosocks") return "SS";
  if (p == "wireguard") return "WGVPN";
  return std::nullopt;
}

bool heartbeatRequiresPacketEgress(std::string_view protocol) {
  const std::string p = protocolKey(protocol);
  return p == "veltovpn" || p == "wireguard";
}

std::vector<address> heartbeatPacketEgressAddrs(const connectconfig::VeltosocksLocalConfig* cfg) {
  if (cfg == nullptr) return {};
  std::vector<std::string> entries = cfg->Endpoint.ServerCandidates;
  if (entries.empty()) entries = {cfg->Endpoint.Server};
  std::vector<address> out;
  for (const std::string& e : entries) {
    std::string t = unicode::TrimSpace(e);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
    boost::system::error_code ec;
    address a = boost::asio::ip::make_address(t, ec);
    if (!ec) out.push_back(a);
  }
  return out;
}

bool networkConfigSupportsAnyAddr(const std::optional<state::NetworkConfigStatus>& status,
                                  const std::vector<address>& addrs) {
  if (!status || addrs.empty()) return true;
  return std::any_of(addrs.begin(), addrs.end(),
                     [&](const address& a) { return networkConfigSupportsAddr(*status, a); });
}

Duration heartbeatNextInterval(int64_t seconds) {
  if (seconds <= 0) return kHeartbeatDefaultInterval;
  const int64_t cap =
      std::chrono::duration_cast<std::chrono::seconds>(kHeartbeatMaxInterval).count();
  return std::chrono::seconds(std::min(seconds, cap));
}

std::pair<Context, CancelFunc> heartbeatRequestContext(const Context& ctx, Clock& clock) {
  if (std::optional<MonoTime> deadline = ctx.Deadline();
      deadline && *deadline <= clock.Monotonic() + kHeartbeatRequestTimeout) {
    return {ctx, CancelFunc()};
  }
  return Context::WithTimeout(ctx, kHeartbeatRequestTimeout, clock);
}

}  // namespace velto::control
