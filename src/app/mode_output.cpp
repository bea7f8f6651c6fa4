// The mode's JSON form.
#include "app/output.h"
#include "app/output_text.h"
#include "pac/pac.h"

namespace velto::app {

// Copies a mode state into the structure that writeModeJSON prints, normalising the split profiles
// and passing the policies through policyWord on the way. The local network is the effective one,
// not the raw field.
modeOutput newModeOutput(state::ModeState mode) {
  modeOutput out;
  out.Transport = mode.Transport;
  out.Policy = text::policyWord(mode.Policy);
  out.Region = mode.Region;
  out.SplitProfile = mode.SplitProfile.Normalized();
  out.LastVeltoVPNPolicy = text::policyWord(mode.LastVeltoVPNPolicy);
  out.LastVeltoVPNSplitProfile = mode.LastVeltoVPNSplitProfile.Normalized();
  out.ProxySplitProfile = mode.ProxySplitProfile.Normalized();
  out.LastProxyPolicy = text::policyWord(mode.LastProxyPolicy);
  out.LastProxySplitProfile = mode.LastProxySplitProfile.Normalized();
  out.SystemProxy = mode.SystemProxy;
  out.LocalProxy = mode.LocalProxy;
  out.LocalNetwork = mode.EffectiveLocalNetwork();
  out.ProxyLAN = mode.ProxyLAN;
  // Without a positive port PACURL keeps its default value, so no URL is built for a PAC server
  // that has no port.
  if (mode.PACPort > 0)
    out.PACURL = pac::BuildURLForHost("127.0.0.1", mode.PACPort, mode.PACVersion);
  return out;
}

Status writeModeJSON(Writer& w, const state::ModeState& mode) {
  return writeJSON(w, newModeOutput(mode));
}

}  // namespace velto::app
