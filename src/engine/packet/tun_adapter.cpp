/*
 * Creates the TUN device for a connection and wraps it in a tunnel that gives the device up once,
 * either to a claimer or to its own Close. Opening checks the kind, chooses an MTU, creates the
 * device and reads back its name; a failure in the last two steps is wrapped, recorded for
 * diagnostics and logged. A later successful open adds a recovery time to that record.
 */
#include "engine/packet/tun_adapter.h"

#include <cerrno>
#include <system_error>

#include "base/format.h"
#include "log/logx/logx.h"

namespace velto::packet {

uint32_t Win32CodeOf(const Error& err) {
  std::error_code code = errors::CodeOf(err);
  if (!code) return 0;
  // Errno values come in these two categories; a number from another category could equal an errno
  // by chance and be mapped wrongly.
  if (code.category() != std::generic_category() && code.category() != std::system_category()) {
    return 0;
  }
  switch (code.value()) {
    case EPERM:
    case EACCES:
      return 5;
    case ENOENT:
    case ENODEV:
      return 2;
    case EBUSY:
      return 170;
    case EINVAL:
      return 87;
    default:
      return 0;
  }
}

namespace {

Error tunError(std::string_view op, const Error& err) {
  // For EBUSY the suffix reads "(win32_code=170 win32_hex=0x000000AA)". The %w keeps the cause in
  // the chain, so RecordFailure finds the same code in the wrapped error.
  if (uint32_t code = Win32CodeOf(err); code != 0) {
    return errors::Errorf("%s: %w (win32_code=%d win32_hex=0x%08X)", op, err, code, code);
  }
  return errors::Errorf("%s: %w", op, err);
}

}  // namespace

velto::Status daemonTUN::Close() {
  // Concurrent callers wait for the first close and get its result.
  std::call_once(close_once_, [&] {
    std::unique_ptr<tun::Device> dev;
    {
      // The device is taken under the lock that WireGuardTUN also takes, so one of the two gets
      // it. The close itself runs after the lock is released, so a racing claim fails at once
      // instead of waiting for it.
      std::lock_guard lk(mu_);
      dev = std::move(device_);
    }
    close_result_ = dev ? dev->Close() : velto::Status{};
  });
  return close_result_;
}

Result<std::unique_ptr<tun::Device>> daemonTUN::WireGuardTUN() {
  std::lock_guard lk(mu_);
  if (!device_) return Fail(Error::New("tun device is already closed or transferred"));
  // The move leaves device_ null, which is what a second claim and Close test for.
  return std::move(device_);
}

void TunAdapter::Log(std::string_view level, const std::string& msg) {
  if (opts_.log) {
    opts_.log(level, msg);
  } else if (level == "WARN") {
    logx::Print("WARN netconfig: " + msg);
  }
}

void TunAdapter::RecordFailure(const std::string& stage, MonoTime start, const Error& err) {
  {
    std::lock_guard lk(mu_);
    // The whole record is replaced, so a RecoveredAt left from an earlier failure is cleared too.
    failure_ =
        WintunFailure{.Stage = stage, .At = opts_.clock->Now(), .Win32Code = Win32CodeOf(err)};
  }
  int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(opts_.clock->Monotonic() - start)
          .count();
  Log("WARN", Sprintf("linux tun failed stage=%s elapsed_ms=%d error=%v", stage, ms, err));
}

WintunFailure TunAdapter::LastWintunFailure() {
  std::lock_guard lk(mu_);
  return failure_;
}

Result<std::shared_ptr<Tunnel>> TunAdapter::openDaemonTunnel(const PacketRuntimeSpec& spec) {
  if (spec.Kind != "wireguard" && spec.Kind != "veltovpn") {
    return Fail(errors::Errorf("unsupported daemon tunnel kind %q on linux", spec.Kind));
  }
  const MonoTime start = opts_.clock->Monotonic();
  Log("INFO", "linux tun create start");
  // Zero stands for "not set": veltovpn settings without a Netconfig, for example, leave it at 0
  // and end up with 1420 below.
  int mtu = 0;
  if (spec.Kind == "veltovpn") {
    if (spec.VeltoVPN && spec.VeltoVPN->Netconfig) mtu = spec.VeltoVPN->Netconfig->MTU;
  } else if (spec.WireGuard) {
    mtu = spec.WireGuard->MTU;
  }
  if (mtu <= 0) mtu = kDefaultTunMTU;

  Result<std::unique_ptr<tun::Device>> dev =
      opts_.createTUN
          ? opts_.createTUN(kTunInterfaceName, mtu)
          : tun::Device::Create({.name = kTunInterfaceName, .mtu = mtu, .vnet_hdr = true});
  if (!dev) {
    Error err = tunError("create tun interface", dev.error());
    RecordFailure("create", start, err);
    return Fail(err);
  }
  Result<std::string> name = (*dev)->Name();
  if (!name) {
    (void)(*dev)->Close();
    Error err = tunError("read tun interface name", name.error());
    RecordFailure("name", start, err);
    return Fail(err);
  }
  if (name->empty()) {
    (void)(*dev)->Close();
    Error err = Error::New("create tun interface returned empty name");
    RecordFailure("name", start, err);
    return Fail(err);
  }
  int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(opts_.clock->Monotonic() - start)
          .count();
  Log("INFO", Sprintf("linux tun create ok elapsed_ms=%d", ms));
  {
    std::lock_guard lk(mu_);
    // An empty Stage means nothing has failed yet. A past failure stays readable and only gains
    // the time.
    if (!failure_.Stage.empty()) failure_.RecoveredAt = opts_.clock->Now();
  }
  return std::shared_ptr<Tunnel>(std::make_shared<daemonTUN>(std::move(*dev), *name));
}

}  // namespace velto::packet
