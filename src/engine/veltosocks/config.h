// The tunnel client's configuration: one node's server candidates, port and keys, the protocol
// version and the tunings of TCP opening, stream reuse, keep-alive and UDP; its normalisation; and
// the runtime auth time that every client of one runtime shares.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include "base/sentinels.h"

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "protocol/protocol.h"
#include "sockets/socketopt/socketopt.h"

namespace velto::veltosocks {

class NetworkDialer;

// The v36 server clock's egress hook: (egress number, scope). No scope means the egress is being
// changed, and the clock takes no probes under it.
using V36ClockEgressFunc = std::function<std::pair<uint64_t, std::optional<Context>>()>;

// ErrV36Auth, which the profile store recognises by identity, is in base/sentinels.h.

struct EndpointConfig {
  bool Echo = false;
  uint32_t authTime = 0;  // written into the legacy auth header; set by NewClient or the runtime
  std::string Server;
  std::vector<std::string> ServerCandidates;
  int ServerPort = 0;
  std::string ServerPublicKeyText;
  std::vector<uint8_t> ServerPublicKey;
  std::string Method;
  uint8_t SSVersion = 0;
  bool TCPDisableEarlyData = false;
  uint16_t V36RecvBudget = 0;
  // Source of the egress generation for the v36 server clock; no JSON form.
  V36ClockEgressFunc V36ClockEgress;
  uint32_t AuthUID = 0;
  std::vector<uint8_t> AuthKey;
  uint16_t AuthReserved = 0;
  std::vector<uint8_t> UDPSessionKey;
  Duration UDPTimeout{};
  Duration TCPConnectTimeout{};
  Duration TCPStreamInactiveTimeout{};
  Duration TCPWaitACKTimeout{};
  int TCPReusePoolSize = 0;
  Duration TCPReuseIdleTimeout{};
  int TCPReuseClientKeepaliveCap = 0;
  Duration TCPReuseClientKeepaliveIntervalMin{};
  Duration TCPReuseClientKeepaliveJitter{};
  Duration TCPReuseClientPongTimeout{};
  socketopt::TCPFastOpenMode TCPFastOpenMode;
  protocol::TargetAddr UDPProbeTarget;
  bool UDPProbeTCPOnly = false;
  std::shared_ptr<::velto::veltosocks::NetworkDialer> NetworkDialer;
  socketopt::SocketControlFunc DialControl;
  socketopt::SocketControlFunc ProbeDialControl;  // no JSON form
  socketopt::SocketControlFunc ListenControl;
};

// Validates a configuration and returns the normalised copy; normalising twice changes nothing.
Result<EndpointConfig> NormalizeEndpointConfig(EndpointConfig cfg);

// The primary server (trimmed) first, then the trimmed candidates, without blanks or repeats.
std::vector<std::string> ServerCandidateList(const std::string& server,
                                             const std::vector<std::string>& candidates);

// A child context carrying a fresh runtime auth time.
Context WithRuntimeAuthTime(const Context& ctx, Clock& clock);
// The configuration with the context's auth time (0 when the context carries none).
EndpointConfig BindRuntimeAuthTime(const Context& ctx, EndpointConfig cfg);
// The next runtime auth time: the current Unix second, never below one issued before.
uint32_t newRuntimeAuthTime(Clock& clock);

}  // namespace velto::veltosocks
