// The daemon's packet controller: it runs the two VPN transports (veltovpn and WireGuard) as
// packet runtimes. A start validates the runtime settings and writes them to its working directory as
// "spec.json" (no secret in the clear; crash recovery reads it), runs the recovery coordinator's
// preparation, opens the TUN adapter, applies the network and starts the tunnel process, in that
// order; a step that fails undoes the ones before it, so no adapter, applied network or process
// stays behind, and the status says "failed" with the error's text.
//
//   auto c = NewDaemonController({.hooks = {.openTunnel = ..., .startVeltoVPNProcess = ...},
//                                 .pool = &pool});
//   Result<std::shared_ptr<Runtime>> rt = co_await c->Start(ctx, spec);  // the caller closes it
//   packet::As<Stopper>(c.get())->Stop(ctx);                        // or closes the held one
//
// The controller offers Stopper, Repairer, StatusSnapshotter and PendingDNSRecoveryReporter
// beside Controller. Only one runtime is held at a time: a Start while one is held, or a Prepare
// of another kind, is refused with the "active-runtime" recovery error and changes nothing. A
// Prepare of the held kind rewrites spec.json (a reload in place keeps it describing what runs).
//
// Threads: Start is a coroutine on the pool; the steps that block (the settings file, the
// recovery's preparation, the TUN device, the tunnel process's start and the closes of a failed
// start) run on the pool's blocking side, the network's apply is a coroutine of its own. Stop and
// Repair block their calling thread.
//
// Locks: a command lock held through Start, Stop and Repair (one at a time); the status lock
// held only for short sections, never while calling a hook, a runtime, a handle, a process or
// the coordinator. Status, StatusSnapshot and Prepare take only the status lock, so they answer
// while a command waits in a hook; the runtime's on-close hook takes only the status lock, so a
// runtime closed on any thread completes while Stop holds the command lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/io_pool.h"
#include "engine/interfaces/packet.h"
#include "engine/interfaces/packet_parts.h"
#include "engine/interfaces/packet_settings.h"
#include "state/results.h"

namespace velto::packet {

// The collaborators of a start, bound by the program's composition root and replaced in tests.
struct ControllerHooks {
  // Opens the TUN adapter.
  std::function<Result<std::shared_ptr<Tunnel>>(const PacketRuntimeSpec&)> openTunnel;
  // Apply the settings' network over the tunnel: the handle (none is allowed) or the error. A
  // coroutine on the pool; the tunnel outlives it.
  using ApplyNetwork = std::function<boost::asio::awaitable<Result<std::shared_ptr<NetworkHandle>>>(
      Context, Tunnel&, PacketRuntimeSpec)>;
  ApplyNetwork applyVeltoVPNNetwork;
  ApplyNetwork applyWireGuardNetwork;
  // Start the tunnel process over the tunnel and the applied network (which may be none). No
  // process and no error, as an unbound starter answers, fails the start as not implemented.
  // Called on the pool's blocking side: a start spawns a process or claims the device.
  using StartProcess = std::function<Result<std::shared_ptr<Process>>(
      const Context&, Tunnel&, NetworkHandle*, const PacketRuntimeSpec&)>;
  StartProcess startVeltoVPNProcess;
  StartProcess startWireGuardProcess;
  // Repairs the network snapshots a crashed runtime left in the working directory (empty before
  // any Prepare); unbound: "noop", "network snapshot repair is not available in this build".
  std::function<std::pair<state::VPNRepairResult, Error>(const Context&,
                                                         const std::string& working_dir)>
      repairStaleSnapshots;
};

struct ControllerOptions {
  ControllerHooks hooks;
  // The crash-recovery coordinator, or none.
  std::shared_ptr<RecoveryCoordinator> recovery;
  // Whose blocking side runs Start's blocking steps; none (tests that start one runtime at a time
  // on a loop of their own): they run on the starting coroutine's thread.
  IoPool* pool = nullptr;
};

std::unique_ptr<Controller> NewDaemonController(ControllerOptions opts);

// The texts of a refusal to replace the held runtime.
inline constexpr char kActiveRuntimeCause[] = "packet runtime must close before replacement";

}  // namespace velto::packet
