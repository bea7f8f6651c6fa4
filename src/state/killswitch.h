// The stored kill-switch setting and the kill switch as reported. Every reader of the stored
// setting normalises it first (NormalizeKillSwitchState).
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "state/words.h"

namespace velto::state {

struct KillSwitchState {
  bool Enabled = false;
  KillSwitchMode Mode;  // "lockdown", or empty for the ordinary kill switch
  bool AllowLAN = false;
  KillSwitchLANPolicy LANPolicy;
  std::vector<std::string> LANDiscovery;  // "mdns", "llmnr"
  Time UpdatedAt;

  // "off", "on" or "lockdown".
  KillSwitchMode EffectiveMode() const;

  static constexpr auto kFields =
      std::tuple{json::Field{"enabled", &KillSwitchState::Enabled, json::OmitEmpty},
                 json::Field{"mode", &KillSwitchState::Mode, json::OmitEmpty},
                 json::Field{"allow_lan", &KillSwitchState::AllowLAN, json::OmitEmpty},
                 json::Field{"lan_policy", &KillSwitchState::LANPolicy, json::OmitEmpty},
                 json::Field{"lan_discovery", &KillSwitchState::LANDiscovery, json::OmitEmpty},
                 json::Field{"updated_at", &KillSwitchState::UpdatedAt, json::OmitEmpty}};
};

struct KillSwitchStatus {
  bool Enabled = false;
  KillSwitchMode Mode;  // "off", "on" or "lockdown"
  KillSwitchGuardState Guard;
  std::string Platform;
  KillSwitchBlockMode BlockMode;
  bool AllowLAN = false;
  KillSwitchLANPolicy LANPolicy;
  std::vector<std::string> LANDiscovery;
  std::string LastError;

  static constexpr auto kFields =
      std::tuple{json::Field{"enabled", &KillSwitchStatus::Enabled, json::Always},
                 json::Field{"mode", &KillSwitchStatus::Mode, json::Always},
                 json::Field{"guard", &KillSwitchStatus::Guard, json::Always},
                 json::Field{"platform", &KillSwitchStatus::Platform, json::OmitEmpty},
                 json::Field{"block_mode", &KillSwitchStatus::BlockMode, json::OmitEmpty},
                 json::Field{"allow_lan", &KillSwitchStatus::AllowLAN, json::Always},
                 json::Field{"lan_policy", &KillSwitchStatus::LANPolicy, json::OmitEmpty},
                 json::Field{"lan_discovery", &KillSwitchStatus::LANDiscovery, json::OmitEmpty},
                 json::Field{"last_error", &KillSwitchStatus::LastError, json::OmitEmpty}};
};

// A new list ["mdns", "llmnr"].
std::vector<std::string> DefaultKillSwitchLANDiscovery();
// The canonical setting: mode kept only for an enabled "lockdown"; LAN policy and discovery
// always the defaults.
KillSwitchState NormalizeKillSwitchState(const KillSwitchState& setting);
// What the stored setting implies before any guard has reported.
KillSwitchStatus DefaultKillSwitchStatusForState(const KillSwitchState& setting);

}  // namespace velto::state
