// The mode state in the state file when no daemon answers: one store update that keeps the
// current PAC file in step, and the local-network preference on top of it.
#include "app/app.h"
#include "pac/pac.h"

namespace velto::app {

Result<state::PersistentState> App::updateStateWithPAC(
    const std::function<Status(state::PersistentState&)>& mutate,
    const std::function<bool(const state::PersistentState&)>& when) {
  // No proxy of this process runs, so the script points at the stored listeners; nothing is
  // downloaded from the command line.
  return pac::UpdateStateWithPAC(*store_, paths_, mutate, {}, pac::BuildOptions{}, when);
}

Result<state::ModeState> App::shownMode() {
  if (usesAuthoritativeDaemonState()) {
    auto st = currentStatus(Context::Background());
    if (!st) return Fail(st.error());
    return st->Mode;
  }
  auto loaded = store_->Load();
  if (!loaded) return Fail(loaded.error());
  return loaded->Mode;
}

Status App::writeModeResult(bool json, const state::ModeState& mode) {
  BlockWriter w(stdout_);
  if (json) {
    if (Status st = writeModeJSON(w, mode); !st) return st;
    return w.Flush();
  }
  writeModeText(w, nullptr, mode);
  (void)w.Flush();  // text output ignores write errors
  return {};
}

Result<state::ModeState> App::updateLocalNetworkPreference(std::string_view value) {
  if (auto loaded = store_->Load(); !loaded) return Fail(loaded.error());
  // Whether the PAC is rebuilt follows the transport read under the store's locks, so a daemon
  // switching it meanwhile cannot leave a new version without its file or the other way round.
  auto proxy = [](const state::PersistentState& st) { return st.Mode.Transport == "proxy"; };
  Result<state::PersistentState> saved = updateStateWithPAC(
      [&](state::PersistentState& st) -> Status {
        if (!st.Mode.SetLocalNetwork(value)) {
          return Fail(usageError("local-network expects direct or protected"));
        }
        if (proxy(st)) st.Mode.PACVersion = state::NextPACVersion(st.Mode.PACVersion);
        return {};
      },
      proxy);
  if (!saved) return Fail(saved.error());
  return saved->Mode;
}

}  // namespace velto::app
