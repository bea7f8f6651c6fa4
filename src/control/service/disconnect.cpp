// The user's disconnect, and what every cleared runtime leaves to repair: the system proxy's
// reconcile and the kill-switch guard.
#include "base/asio_context.h"
#include "base/format.h"
#include "base/unicode.h"
#include "control/service/service.h"
#include "state/store.h"

namespace velto::control {

namespace {
// How long a disconnect waits for a packet tunnel's teardown before it answers anyway.
constexpr std::chrono::seconds kDisconnectTeardownWait{30};
}  // namespace

boost::asio::awaitable<Result<state::DaemonStatus>> Service::Disconnect() {
  autoConnect().Cancel();
  runtimeCommandLock::Guard command = co_await runtime_commands_.command();
  // The last target and the selections stay, so a later default connect reconnects the same one.
  Result<state::PersistentState> saved = store_.Update([](state::PersistentState& st) {
    st.ConnectedNodeID.clear();
    return Status{};
  });
  if (!saved) co_return Fail(saved.error());
  setState(std::move(*saved));
  std::shared_ptr<runtimeLocalTeardown> network_back;
  if (std::shared_ptr<runtimeState> rt = runtime_slot_.clearRuntime()) {
    systemProxy().requestReconcile("disconnect-runtime");
    Log("INFO", "disconnect requested; closing active runtime");
    // A packet tunnel's teardown gives the machine its network back (the TUN, its routes, the
    // DNS): the answer waits for it, so that "disconnected" means the network is as it was.
    if (rt->protocol == "wireguard" || rt->protocol == "veltovpn") {
      network_back = runtime_slot_.registerLocalRuntimeTeardown(rt);
    }
    // A worker awaits the runtime's close; once shutdown closed worker admission, this does.
    co_await runtime_slot_.dispatchLocalRuntimeTeardownAsync(rt, false, true, "disconnect");
  }
  // The teardown runs on a worker; the answer waits for it without the command lock.
  command.Unlock();
  if (network_back) {
    auto [ctx, cancel] =
        Context::WithTimeout(network_back->doneContext(), kDisconnectTeardownWait, clock_);
    co_await WaitDone(ctx);
    cancel();
    if (!network_back->isDone()) {
      Log("WARN", "disconnect answered before the runtime's teardown ended");
    }
  }
  // Blocking: the live observation reads the packet filter and the tunnel's network state.
  co_return co_await io_pool_->RunBlocking([this] { return status_views_.LiveStatus(); });
}

}  // namespace velto::control
