// Decodes arbitrary bytes as a state file onto the default state, as the store does; what
// decodes must write back in the store's form and read back to the same bytes, and the readers
// of the state must cope with whatever it holds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "state/state.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The language detection must not depend on the machine the fuzzer runs on.
  static const bool kHooks = [] {
    state::environmentLookupFunc = [](std::string_view) { return std::string(); };
    return true;
  }();
  (void)kHooks;

  std::string_view text(reinterpret_cast<const char*>(data), size);
  state::PersistentState st = state::DefaultPersistentState();
  if (!json::Unmarshal(text, st)) return 0;

  std::string written = json::MarshalIndent(st, "", "  ") + "\n";
  state::PersistentState back = state::DefaultPersistentState();
  if (!json::Unmarshal(written, back)) std::abort();  // our own output must read back
  if (json::MarshalIndent(back, "", "  ") + "\n" != written) std::abort();

  (void)st.EffectiveLanguage();
  (void)st.EffectiveReconnectTarget();
  (void)st.EffectiveStartupRecoveryTarget();
  (void)st.HasReconnectHistory();
  (void)st.ConnectTargetDisplay(st.LastConnect.Kind, st.LastConnect.Value);
  (void)st.CatalogGroupForNodeID(st.SelectedNodeID);
  (void)st.FavoriteGroups();
  (void)state::DefaultKillSwitchStatusForState(st.KillSwitch);
  (void)st.Mode.RuntimeFullSummary();
  (void)st.Mode.EffectiveVeltoVPNSplitProfile();
  (void)st.Mode.EffectiveProxySplitProfile();
  (void)state::NextPACVersion(st.Mode.PACVersion);
  state::ModeState mode = st.Mode;
  (void)mode.SetLocalNetwork(st.Mode.LocalNetwork.str());
  state::NormalizeLanguageState(&st);
  return 0;
}
