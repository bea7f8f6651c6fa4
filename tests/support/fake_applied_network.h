// The shared fake of the applied network's capabilities that tunnel processes ask for
// (engine/netconfig/applied.h), on top of FakeNetwork: a binder it hands out, the reconfigure hook
// it holds, UpdateExceptions with a scripted error and a call log, the runtime status set on it.
// MakeFakeNetwork<fakenet::Applied>() offers all of them; FakeNetwork alone offers none.
//
//   auto net = MakeFakeNetwork<fakenet::Applied>();
//   auto* applied = dynamic_cast<fakenet::Applied*>(net.get());
//   applied->RunHook(...)                                    // as the monitor loop would
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/netconfig/applied.h"
#include "support/fake_packet_parts.h"

namespace velto::testing {

// A binder whose ControlListen records (network, fd) and fails for a chosen network word.
class FakeBinder final : public netconfig::Binder {
 public:
  Status ControlDial(std::string_view, std::string_view, int) override { return {}; }
  Status ControlListen(std::string_view network, std::string_view, int fd) override {
    std::lock_guard lk(mu);
    listened.emplace_back(std::string(network), fd);
    if (network == fail_network) return Fail(fail_error);
    return {};
  }
  netmon::Primary Snapshot() override {
    std::lock_guard lk(mu);
    return primary;
  }
  void Update(const netmon::Primary& p) override {
    std::lock_guard lk(mu);
    primary = p;
  }

  std::mutex mu;
  netmon::Primary primary;
  std::vector<std::pair<std::string, int>> listened;
  std::string fail_network;
  Error fail_error;
};

namespace fakenet {

struct Applied : virtual FakeNetwork,
                 netconfig::SocketBinderProvider,
                 netconfig::NetworkReconfigureHookSetter,
                 netconfig::WireGuardLANBypassUpdater,
                 netconfig::PacketRuntimeStatusSetter,
                 packet::NetworkConfigStatusReporter {
  std::shared_ptr<netconfig::Binder> SocketBinder() override {
    std::lock_guard lk(mu);
    return binder;
  }
  std::function<void()> SetReconfigureHook(netconfig::networkReconfigureHook h) override {
    log.Record("SetReconfigureHook");
    std::lock_guard lk(mu);
    hook = std::move(h);
    return [this] {
      log.Record("ClearReconfigureHook");
      std::lock_guard lk(mu);
      hook = {};
    };
  }
  Status UpdateExceptions(const Context& ctx,
                          const std::vector<netconfig::RouteException>& exceptions) override {
    log.Record("UpdateExceptions");
    std::function<Status(const Context&, const std::vector<netconfig::RouteException>&)> fn;
    Error err;
    {
      std::lock_guard lk(mu);
      updates.push_back(exceptions);
      update_contexts_done.push_back(ctx.Done());
      fn = on_update;
      if (!update_errors.empty()) {
        err = update_errors.front();
        update_errors.erase(update_errors.begin());
      }
    }
    if (fn) {
      if (Status st = fn(ctx, exceptions); !st) return st;
    }
    return err ? Status(Fail(err)) : Status{};
  }
  void setPacketRuntimeStatus(const engine::TunnelState& state, std::string reason) override {
    std::lock_guard lk(mu);
    runtime_state = {state, std::move(reason)};
  }
  engine::NetworkConfigStatus NetworkConfigStatus() override {
    std::lock_guard lk(mu);
    return status;
  }
  netconfig::networkReconfigureHook Hook() {
    std::lock_guard lk(mu);
    return hook;
  }

  std::shared_ptr<netconfig::Binder> binder;
  netconfig::networkReconfigureHook hook;
  std::vector<std::vector<netconfig::RouteException>> updates;
  std::vector<bool> update_contexts_done;  // whether each update's context had already ended
  std::vector<Error> update_errors;        // one per call, in order; none after
  // Runs inside UpdateExceptions (as the applied configuration runs the hook there).
  std::function<Status(const Context&, const std::vector<netconfig::RouteException>&)> on_update;
  engine::NetworkConfigStatus status;
};

}  // namespace fakenet
}  // namespace velto::testing
