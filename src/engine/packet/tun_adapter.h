// The TUN adapter of a packet runtime: the kernel's TUN interface "Velto" (behind a virtio-net
// header, offloads off until its claimer turns them on) wrapped as the runtime's Tunnel, which
// hands its device over exactly once to the process that will own it; and the record of the last
// failure to create one, for the diagnostics.
//
//   TunAdapter adapter({.clock = &clock, .log = log});
//   Result<std::shared_ptr<Tunnel>> t = adapter.openDaemonTunnel(spec);   // the controller's hook
//   auto* owner = packet::As<WireGuardTUNOwner>(t->get());                  // the process's claim
//
// The interface is not persistent: it goes with its last descriptor, so a killed daemon leaves no
// adapter behind. The settings' display name stays in spec.json only; the interface is "Velto".
//
// Threads: openDaemonTunnel runs on the controller's start path (which serialises it); the
// tunnel's Close and claim may race, and exactly one of them gets the device; LastWintunFailure
// may be read from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/log_func.h"
#include "base/time.h"
#include "engine/interfaces/packet_parts.h"
#include "engine/interfaces/packet_settings.h"
#include "platform/tun/tun.h"

namespace velto::packet {

inline constexpr char kTunInterfaceName[] = "Velto";
inline constexpr int kDefaultTunMTU = 1420;

// The last failure to open an adapter: stage "create" or "name", when, the Windows error code the
// errno in its chain maps to (0 when none), and when an adapter was next opened.
struct WintunFailure {
  std::string Stage;
  Time At;
  uint32_t Win32Code = 0;
  Time RecoveredAt;
};

// The Windows error code of the errno found in err's chain: EPERM and EACCES 5, ENOENT and
// ENODEV 2, EBUSY 170, EINVAL 87; 0 for any other or none.
uint32_t Win32CodeOf(const Error& err);

// The runtime's tunnel over a device: Close closes the device unless it was claimed; the device is
// closed too when the last reference to an unclaimed tunnel goes.
class daemonTUN final : public Tunnel, public WireGuardTUNOwner {
 public:
  daemonTUN(std::unique_ptr<tun::Device> device, std::string name)
      : device_(std::move(device)), name_(std::move(name)) {}
  velto::Status Close() override;
  std::string Name() override { return name_; }
  // "tun device is already closed or transferred" after a claim or a Close.
  Result<std::unique_ptr<tun::Device>> WireGuardTUN() override;

 private:
  std::mutex mu_;
  std::unique_ptr<tun::Device> device_;
  const std::string name_;
  std::once_flag close_once_;
  velto::Status close_result_;
};

struct TunAdapterOptions {
  Clock* clock = nullptr;  // required: failure and recovery times, elapsed times in the log
  // The network configuration's log ("INFO" and "WARN" lines); without one warnings go to the
  // process's log as "WARN netconfig: " and the message.
  LogFunc log;
  // Makes the device; tun::Device::Create with a vnet header when empty.
  std::function<Result<std::unique_ptr<tun::Device>>(const std::string& name, int mtu)> createTUN;
};

class TunAdapter {
 public:
  explicit TunAdapter(TunAdapterOptions opts) : opts_(std::move(opts)) {}

  // Opens "Velto" with the MTU of the settings' kind (1420 when 0 or less). Errors: "unsupported
  // daemon tunnel kind %q on linux", and, each logged and recorded with its stage, "create tun
  // interface: %w", "read tun interface name: %w" (both with " (win32_code=%d
  // win32_hex=0x%08X)" when the errno maps to a code), "create tun interface returned empty name".
  Result<std::shared_ptr<Tunnel>> openDaemonTunnel(const PacketRuntimeSpec& spec);

  WintunFailure LastWintunFailure();

 private:
  void Log(std::string_view level, const std::string& msg);
  void RecordFailure(const std::string& stage, MonoTime start, const Error& err);

  TunAdapterOptions opts_;
  std::mutex mu_;
  WintunFailure failure_;
};

}  // namespace velto::packet
