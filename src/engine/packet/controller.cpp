#include <filesystem>
#include <mutex>
#include <type_traits>
#include <utility>

#include "base/async_sync.h"
#include "base/format.h"
#include "base/run_blocking_on.h"
#include "engine/packet/packet.h"
#include "engine/packet/runtime.h"
#include "engine/packet/runtime_file.h"
#include "platform/file/atomic_file.h"

namespace velto::packet {

namespace {

// What the status lock guards; shared with the on-close hooks of the runtimes, which may run
// after the controller is gone.
struct controllerState {
  std::mutex mu;
  packet::Status status{.Backend = "daemon", .TunnelState = "idle"};
  std::string workingDir;
  std::shared_ptr<daemonRuntime> run;
};

Error activeRuntimeError() {
  return PacketRecoveryError("active-runtime", Error::New(kActiveRuntimeCause));
}

class daemonController final : public Controller,
                               public Stopper,
                               public Repairer,
                               public StatusSnapshotter,
                               public PendingDNSRecoveryReporter {
 public:
  explicit daemonController(ControllerOptions opts) : opts_(std::move(opts)) {}

  std::string Backend() override { return "daemon"; }

  velto::Status Prepare(const Context& ctx, const PacketRuntimeSpec& spec) override {
    return prepare(ctx, spec, true);
  }

  boost::asio::awaitable<Result<std::shared_ptr<Runtime>>> Start(Context ctx,
                                                                 PacketRuntimeSpec spec) override {
    commandTurn command = co_await takeCommand();
    // Refused before anything is written: recovery reads spec.json to learn what a runtime
    // changed, so it must describe the runtime that runs.
    if (holdsRuntime()) co_return Fail(activeRuntimeError());
    // Blocking platform calls: the settings file, the recovery's undo of a killed run, the device.
    Result<std::shared_ptr<Tunnel>> tunnel =
        co_await RunBlockingOn(opts_.pool, [&] { return prepareAndOpenTunnel(ctx, spec); });
    if (!tunnel) co_return Fail(tunnel.error());

    std::shared_ptr<daemonRuntime> rt = newRuntime(*tunnel);
    Result<std::shared_ptr<NetworkHandle>> network =
        co_await opts_.parts->ApplyNetwork(ctx, **tunnel, spec);
    if (!network) {
      // Blocking platform call: the TUN device's close.
      (void)co_await RunBlockingOn(opts_.pool, [&] { return (*tunnel)->Close(); });
      co_return failed(spec.Kind, network.error());
    }
    rt->AttachNetwork(*network);
    // Blocking platform calls: the tunnel process's start, or the closes of a failed one.
    co_return co_await RunBlockingOn(
        opts_.pool, [&] { return startProcess(ctx, spec, rt, **tunnel, network->get()); });
  }

  velto::Status Stop(const Context&) override {
    commandTurn command = lockCommand();
    std::shared_ptr<daemonRuntime> run;
    {
      std::lock_guard lk(state_->mu);
      run = state_->run;
      if (!run) {
        state_->status.TunnelState = "idle";
        state_->status.TunnelReason.clear();
        return {};
      }
    }
    return run->Close();
  }

  std::pair<engine::VPNRepairResult, Error> Repair(const Context& given) override {
    commandTurn command = lockCommand();
    Context ctx = given;
    std::shared_ptr<daemonRuntime> run;
    std::string dir;
    {
      std::lock_guard lk(state_->mu);
      run = state_->run;
      dir = state_->workingDir;
    }
    if (run && run->network() != nullptr) {
      std::pair<engine::VPNRepairResult, Error> out;
      if (auto* r = dynamic_cast<NetworkRepairer*>(run->network())) {
        out = r->Repair(ctx);
      } else {
        out.first = {.Result = "noop",
                     .Reason = "network reconfigure is not supported by current runtime"};
      }
      out.first.DNS = run->RepairDNSRouter();
      return out;
    }
    if (opts_.recovery) return opts_.recovery->repair(ctx);
    return opts_.parts->RepairStaleSnapshots(ctx, dir);
  }

  packet::Status Status(const Context& ctx) override {
    auto [out, run] = snapshot();
    if (!run) return out;
    if (NetworkHandle* h = run->network()) {
      if (auto* n = dynamic_cast<NetworkConfigStatusReporter*>(h)) {
        out.NetworkConfig = n->NetworkConfigStatus();
      }
      overlayRuntimeState(h, out);
      if (auto* d = dynamic_cast<DNSLockdownStatusReporter*>(h)) {
        out.DNSLockdown = d->DNSLockdownStatus(ctx);
      }
    }
    out.SplitPolicy = run->SplitPolicyStatus();
    out.RuntimeDiagnostics = run->PacketRuntimeDiagnostics();
    return out;
  }

  packet::Status StatusSnapshot() override {
    auto [out, run] = snapshot();
    if (run && run->network() != nullptr) overlayRuntimeState(run->network(), out);
    return out;
  }

  std::optional<engine::DNSLockdownStatus> PendingDNSRecoveryStatus() override {
    return opts_.recovery ? opts_.recovery->PendingDNSRecoveryStatus() : std::nullopt;
  }

 private:
  // The command lock: Start holds it across its coroutine's suspensions and awaits its turn;
  // Stop and Repair are called by threads and hold it across their blocking calls, so they wait
  // for the same turn as threads.
  using commandTurn = AsyncMutex::Guard;
  commandTurn lockCommand() { return command_.LockBlocking(); }
  boost::asio::awaitable<commandTurn> takeCommand() { return command_.Lock(); }

  // Start's first steps: the settings written, the recovery's preparation run and the tunnel
  // opened; a failure is recorded in the status.
  Result<std::shared_ptr<Tunnel>> prepareAndOpenTunnel(const Context& ctx,
                                                       PacketRuntimeSpec& spec) {
    if (velto::Status st = prepare(ctx, spec, false); !st) return failed(spec.Kind, st.error());
    if (opts_.recovery) {
      if (velto::Status st = opts_.recovery->prepare(ctx); !st) {
        return failed(spec.Kind, st.error());
      }
      spec.Recovery = opts_.recovery.get();
    }
    Result<std::shared_ptr<Tunnel>> tunnel = opts_.parts->OpenTunnel(spec);
    if (!tunnel) return failed(spec.Kind, tunnel.error());
    return tunnel;
  }

  std::shared_ptr<daemonRuntime> newRuntime(std::shared_ptr<Tunnel> tunnel) {
    auto rt = std::make_shared<daemonRuntime>(std::move(tunnel), nullptr, opts_.pool);
    // A runtime closed by a failed start never became `run`, so its hook leaves the status alone.
    // The hook takes only the status lock: a close under Stop and one from any other thread both
    // complete.
    rt->SetOnClose([weak = std::weak_ptr<controllerState>(state_), raw = rt.get()] {
      std::shared_ptr<controllerState> st = weak.lock();
      if (!st) return;
      std::shared_ptr<daemonRuntime> released;  // dropped after the lock
      std::lock_guard lk(st->mu);
      if (st->run.get() != raw) return;
      released = std::move(st->run);
      st->status.TunnelState = "idle";
      st->status.TunnelReason.clear();
    });
    return rt;
  }

  // Start's last step: the tunnel process started over the applied network and the runtime
  // published, or everything before undone.
  Result<std::shared_ptr<Runtime>> startProcess(const Context& ctx, const PacketRuntimeSpec& spec,
                                                const std::shared_ptr<daemonRuntime>& rt,
                                                Tunnel& tunnel, NetworkHandle* network) {
    const bool wireguard = spec.Kind == "wireguard";
    Result<std::shared_ptr<Process>> process =
        opts_.parts->StartProcess(ctx, tunnel, network, spec);
    if (!process || *process == nullptr) {
      std::shared_ptr<Tunnel> dropped;
      // The WireGuard starter owns the device once it has claimed it; a device it never claimed
      // is closed here (closing a claimed one does nothing), so no adapter stays.
      if (wireguard) dropped = rt->DropTunnel();
      (void)rt->Close();
      if (dropped) (void)dropped->Close();
      if (!process) return failed(spec.Kind, process.error());
      const std::string reason = spec.Kind + " runtime returned nil process";
      return failed(spec.Kind, errors::Errorf("%w: %s", ErrControllerNotImplemented, reason),
                    reason);
    }
    rt->AddProcess(*process);
    // From here on the process owns the device and closes it.
    (void)rt->DropTunnel();
    {
      std::lock_guard lk(state_->mu);
      state_->run = rt;
      state_->status.TunnelKind = spec.Kind;
      state_->status.TunnelState = "connected";
      state_->status.TunnelReason.clear();
    }
    return std::shared_ptr<Runtime>(rt);
  }
  bool holdsRuntime() {
    std::lock_guard lk(state_->mu);
    return state_->run != nullptr;
  }
  // Whether a runtime of another kind than `kind` is held.
  bool holdsOtherKind(const std::string& kind) {
    std::lock_guard lk(state_->mu);
    return state_->run != nullptr && state_->status.TunnelKind != kind;
  }

  std::pair<packet::Status, std::shared_ptr<daemonRuntime>> snapshot() {
    std::lock_guard lk(state_->mu);
    return {state_->status, state_->run};
  }

  static void overlayRuntimeState(NetworkHandle* h, packet::Status& out) {
    if (auto* p = dynamic_cast<PacketRuntimeStatusReporter*>(h)) {
      auto [state, reason] = p->PacketRuntimeStatus();
      if (!state.empty()) {
        out.TunnelState = state;
        out.TunnelReason = reason;
      }
    }
  }

  // Records a failed start and returns its error unchanged.
  std::unexpected<Error> failed(const std::string& kind, Error err,
                                const std::string& reason = {}) {
    std::lock_guard lk(state_->mu);
    state_->status.TunnelKind = kind;
    state_->status.TunnelState = "failed";
    state_->status.TunnelReason = reason.empty() ? err.Message() : reason;
    return Fail(err);
  }

  // A Prepare of the held runtime's own kind goes ahead: a reload in place rewrites spec.json so
  // that it still describes the runtime that runs. Another kind's would make the status and the
  // working directory name a runtime that does not run, so it is refused without writing.
  velto::Status prepare(const Context& ctx, const PacketRuntimeSpec& spec, bool refuse_held) {
    if (velto::Status st = spec.Validate(); !st) return st;
    Result<std::string> dir = packetSpecWorkingDir(spec);
    if (!dir) return Fail(dir.error());
    if (refuse_held && holdsOtherKind(spec.Kind)) return Fail(activeRuntimeError());
    if (opts_.recovery) {
      if (velto::Status st = opts_.recovery->validateWorkingDir(spec.Kind, *dir); !st) return st;
      if (velto::Status st = opts_.recovery->importBeforePrepare(ctx); !st) return st;
    }
    if (velto::Status st = platform::EnsureDir(*dir, 0700); !st) {
      return Fail(errors::Errorf("mkdir packet working dir: %w", st.error()));
    }
    // Atomic: recovery after a crash must never find a truncated file.
    velto::Status wrote =
        platform::WriteFileAtomic(std::filesystem::path(*dir) / "spec.json", EncodeSpecFile(spec),
                                  {.mode = 0600, .what = "packet runtime spec"});
    if (!wrote) return Fail(errors::Errorf("write packet runtime spec: %w", wrote.error()));
    std::lock_guard lk(state_->mu);
    state_->status.TunnelKind = spec.Kind;
    state_->workingDir = *dir;
    return {};
  }

  const ControllerOptions opts_;
  AsyncMutex command_;
  std::shared_ptr<controllerState> state_ = std::make_shared<controllerState>();
};

}  // namespace

std::unique_ptr<Controller> NewDaemonController(ControllerOptions opts) {
  return std::make_unique<daemonController>(std::move(opts));
}

}  // namespace velto::packet
