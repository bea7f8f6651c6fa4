// One state change that keeps the current PAC file in step with the saved state, for the daemon's
// PAC host and the command line's local changes alike.
#include "pac/pac.h"
#include "state/store.h"

namespace velto::pac {

Result<state::PersistentState> UpdateStateWithPAC(
    state::Store& store, const config::Paths& paths,
    const std::function<Status(state::PersistentState&)>& mutate,
    const std::vector<state::Listener>& runtime_listeners, const BuildOptions& opts,
    const std::function<bool(const state::PersistentState&)>& when) {
  // The three callbacks run under the store's locks, so the script is built from the state being
  // saved and written before any other writer may change it again.
  std::string script;
  bool with_pac = true;
  return store.UpdateWithHooks(
      [&](state::PersistentState& st) -> Status {
        with_pac = !when || when(st);
        if (with_pac && st.ProxyListeners.empty()) st.ProxyListeners = state::DefaultListeners();
        return mutate ? mutate(st) : Status{};
      },
      [&](const state::PersistentState& changed) -> Status {
        if (!with_pac) return {};
        const std::vector<state::Listener>& listeners =
            !runtime_listeners.empty() ? runtime_listeners : changed.ProxyListeners;
        Result<std::string> built = BuildCurrentWithOptions(paths, changed.Mode, listeners, opts);
        if (!built) return Fail(built.error());
        script = std::move(*built);
        return {};
      },
      [&](const state::PersistentState&, const state::PersistentState&) -> Status {
        if (!with_pac) return {};
        return WriteCurrent(paths, script);
      });
}

}  // namespace velto::pac
