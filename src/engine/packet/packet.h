// The daemon's packet controller: it runs the two VPN transports (veltovpn and WireGuard) as
// packet runtimes. A start validates the runtime settings and writes them to its working directory as
// "spec.json" (no secret in the clear; crash recovery reads it), runs the recovery coordinator's
// preparation, opens the TUN adapter, applies the network and starts the tunnel process, in that
// order; a step that fails undoes the ones before it, so no adapter, applied network or process
// stays behind, and the status says "failed" with the error's text.
//
//   auto c = NewDaemonController({.parts = machineParts, .pool = &pool});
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
// held only for short sections, never while calling a part, a runtime, a handle, a process or
// the coordinator. Status, StatusSnapshot and Prepare take only the status lock, so they answer
// while a command waits in a hook; the runtime's on-close hook takes only the status lock, so a
// runtime closed on any thread completes while Stop holds the command lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/io_pool.h"
#include "engine/interfaces/packet.h"
#include "engine/interfaces/packet_parts.h"
#include "engine/interfaces/packet_settings.h"
#include "engine/interfaces/records.h"

namespace velto::packet {

// What a start is made of: the TUN adapter, the network's apply, the tunnel processes and the
// repair of what a crashed runtime left. The program's composition root gives the machine's;
// tests give fakes. Every method may be called from any thread; the controller calls one at a
// time (under its command lock).
class ControllerParts {
 public:
  virtual ~ControllerParts() = default;
  // Opens the TUN adapter. On the pool's blocking side.
  virtual Result<std::shared_ptr<Tunnel>> OpenTunnel(const PacketRuntimeSpec& spec) = 0;
  // Applies the network of the settings' kind over the tunnel: the handle (none is allowed) or
  // the error. A coroutine on the pool; the tunnel outlives it.
  virtual boost::asio::awaitable<Result<std::shared_ptr<NetworkHandle>>> ApplyNetwork(
      Context ctx, Tunnel& tunnel, PacketRuntimeSpec spec) = 0;
  // Starts the settings' tunnel process over the tunnel and the applied network (which may be
  // none). No process and no error fails the start as not implemented. On the pool's blocking
  // side: a start spawns a process or claims the device.
  virtual Result<std::shared_ptr<Process>> StartProcess(const Context& ctx, Tunnel& tunnel,
                                                        NetworkHandle* network,
                                                        const PacketRuntimeSpec& spec) = 0;
  // Repairs the network snapshots a crashed runtime left in the working directory (empty before
  // any Prepare).
  virtual std::pair<engine::VPNRepairResult, Error> RepairStaleSnapshots(
      const Context& ctx, const std::string& working_dir) = 0;
};

struct ControllerOptions {
  std::shared_ptr<ControllerParts> parts;  // required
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
