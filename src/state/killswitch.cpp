/*
 * Turns a stored kill-switch setting into its canonical form and into an initial status. The
 * status is built from the normalised copy, so its mode, LAN policy and discovery list follow the
 * same rules.
 */
#include "state/killswitch.h"

namespace velto::state {

KillSwitchMode KillSwitchState::EffectiveMode() const {
  // Tested first, so a disabled setting that still holds "lockdown" reads "off". When enabled, an
  // empty or unknown mode reads "on".
  if (!Enabled) return "off";
  if (Mode == "lockdown") return "lockdown";
  return "on";
}

std::vector<std::string> DefaultKillSwitchLANDiscovery() { return {"mdns", "llmnr"}; }

KillSwitchState NormalizeKillSwitchState(const KillSwitchState& setting) {
  KillSwitchState out = setting;
  out.Mode =
      setting.Enabled && setting.Mode == "lockdown" ? KillSwitchMode("lockdown") : KillSwitchMode();
  out.LANPolicy = "private-subnets";
  out.LANDiscovery = DefaultKillSwitchLANDiscovery();
  return out;
}

KillSwitchStatus DefaultKillSwitchStatusForState(const KillSwitchState& setting) {
  KillSwitchState s = NormalizeKillSwitchState(setting);
  KillSwitchStatus st;
  st.Guard = "inactive";
  st.BlockMode = "ordinary-non-tunnel-block";
  st.Enabled = s.Enabled;
  st.AllowLAN = s.AllowLAN;
  st.LANPolicy = s.LANPolicy;
  st.Mode = s.EffectiveMode();
  st.LANDiscovery = s.LANDiscovery;
  // Enabled without a guard report must not look protected.
  if (s.Enabled) {
    st.Guard = "unenforced";
    st.LastError = "kill-switch guard is not active";
  }
  return st;
}

}  // namespace velto::state
