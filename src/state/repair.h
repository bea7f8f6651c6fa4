// The outcomes of the repair operations as the control API returns them and the command line
// prints them: the current user's system proxy, the VPN's network state with its DNS router,
// and the control-plane helper. "result" is always written, every other key only when set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"

namespace velto::state {

// A repair's result word ("repaired", "noop", "already_ok", "verify_failed", ...) and why.
struct ProxyRepairResult {
  std::string Result;
  std::string Reason;
  std::string Desired;
  std::string Actual;
  std::string Hint;

  using R = ProxyRepairResult;
  static constexpr auto kFields = std::tuple{json::Field{"result", &R::Result, json::Always},
                                             json::Field{"reason", &R::Reason, json::OmitEmpty},
                                             json::Field{"desired", &R::Desired, json::OmitEmpty},
                                             json::Field{"actual", &R::Actual, json::OmitEmpty},
                                             json::Field{"hint", &R::Hint, json::OmitEmpty}};
};

// What resetting the DNS router of a running VPN did.
struct DNSRepairResult {
  std::string Result;
  int64_t TransportsReset = 0;
  int64_t InflightInterrupted = 0;

  using R = DNSRepairResult;
  static constexpr auto kFields =
      std::tuple{json::Field{"result", &R::Result, json::Always},
                 json::Field{"transports_reset", &R::TransportsReset, json::OmitEmpty},
                 json::Field{"inflight_interrupted", &R::InflightInterrupted, json::OmitEmpty}};
};

struct VPNRepairResult {
  std::string Result;
  std::string Reason;
  std::string Desired;
  std::string Actual;
  std::string Hint;
  std::optional<DNSRepairResult> DNS;

  using R = VPNRepairResult;
  static constexpr auto kFields = std::tuple{json::Field{"result", &R::Result, json::Always},
                                             json::Field{"reason", &R::Reason, json::OmitEmpty},
                                             json::Field{"desired", &R::Desired, json::OmitEmpty},
                                             json::Field{"actual", &R::Actual, json::OmitEmpty},
                                             json::Field{"hint", &R::Hint, json::OmitEmpty},
                                             json::Field{"dns", &R::DNS, json::OmitEmpty}};
};

struct ControlPlaneHelperRepairResult {
  std::string Result;
  std::string Reason;
  std::string SocketPath;
  std::string LastError;

  using R = ControlPlaneHelperRepairResult;
  static constexpr auto kFields =
      std::tuple{json::Field{"result", &R::Result, json::Always},
                 json::Field{"reason", &R::Reason, json::OmitEmpty},
                 json::Field{"socket_path", &R::SocketPath, json::OmitEmpty},
                 json::Field{"last_error", &R::LastError, json::OmitEmpty}};
};

}  // namespace velto::state
