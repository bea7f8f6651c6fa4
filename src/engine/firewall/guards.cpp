/*
 * Runs two guards over the filter engine and turns their results into statuses and errors. The
 * kill-switch guard resolves the tunnel, installs the rules and then writes the batch for the next
 * boot; its checks read the engine instead of a remembered flag. The DNS guard works the other
 * way: its rules live as long as a dynamic session, which it holds under a mutex and swaps for a
 * new one on each change. Both accept replacement functions and fall back to the engine passed in,
 * which must outlive them.
 */
#include "engine/firewall/guards.h"

#include <net/if.h>
#include <sys/random.h>

#include <cerrno>
#include <filesystem>

#include "base/format.h"
#include "base/hex.h"
#include "base/unicode.h"
#include "engine/firewall/killswitch_filters.h"
#include "engine/firewall/nft_text.h"
#include "engine/firewall/rules.h"
#include "platform/file/atomic_file.h"
#include "platform/machine/winerror.h"

namespace velto::firewall {

// Translates the lookup's errno into the Windows codes that
// IsIgnorableKillSwitchTunnelMissingError tests for, so the kill switch can tell an absent tunnel
// from a real failure. Other errno values keep their generic code and are not ignorable.
Result<uint32_t> ResolveInterface(const Context& ctx, const std::string& name) {
  if (Error err = ctx.Err()) return Fail(err);
  unsigned idx = ::if_nametoindex(name.c_str());
  if (idx != 0) return uint32_t(idx);
  int e = errno;
  // A name the kernel cannot hold is rejected, whatever errno the lookup left.
  if (e == EINVAL || name.empty() || name.size() >= IF_NAMESIZE) {
    return Fail(platform::WinErr(platform::kErrorInvalidParameter));
  }
  if (e == ENODEV || e == ENXIO) return Fail(platform::WinErr(platform::kErrorFileNotFound));
  return Fail(Error::FromCode(std::error_code(e, std::generic_category()), "resolve interface"));
}

// tunnelIndex turns these errors into index 0, which lets the kill switch go up before the tunnel
// exists. Adding a code here makes Enable carry on after that failure.
bool IsIgnorableKillSwitchTunnelMissingError(const Error& err) {
  return platform::IsWinErr(err, platform::kErrorElementNotFound) ||
         platform::IsWinErr(err, platform::kErrorFileNotFound) ||
         platform::IsWinErr(err, platform::kErrorInvalidParameter);
}

// ---- kill-switch guard ----

namespace {

// What the setting implies, with the guard's word: the mode "off", "on" or "lockdown" and the
// canonical LAN policy and discovery.
engine::KillSwitchStatus statusFor(const engine::KillSwitchState& st, std::string guard) {
  engine::KillSwitchStatus s;
  s.Enabled = st.Enabled;
  // Enabled is tested first, so a disabled state with Mode "lockdown" still reports "off". When
  // enabled, any mode other than "lockdown" reads as "on".
  s.Mode = !st.Enabled ? "off" : st.Mode == "lockdown" ? "lockdown" : "on";
  s.Guard = std::move(guard);
  s.Platform = std::string(kKillSwitchPlatform);
  s.BlockMode = "ordinary-non-tunnel-block";
  s.AllowLAN = st.AllowLAN;
  s.LANPolicy = "private-subnets";
  s.LANDiscovery = {"mdns", "llmnr"};
  return s;
}

engine::KillSwitchStatus inactiveStatus() { return statusFor({}, "inactive"); }

engine::KillSwitchStatus activeStatus(engine::KillSwitchState st) {
  st.Enabled = true;
  return statusFor(st, "active");
}

// The word "unenforced" means the setting is on but the rules could not be confirmed; with the
// setting off the same failure reads "inactive".
engine::KillSwitchStatus unsupportedStatus(std::string message, const engine::KillSwitchState& st) {
  engine::KillSwitchStatus s = statusFor(st, st.Enabled ? "unenforced" : "inactive");
  s.LastError = std::move(message);
  return s;
}

}  // namespace

KillSwitchGuard::KillSwitchGuard(Engine& engine, Options opts)
    : engine_(engine), opts_(std::move(opts)) {
  if (!opts_.install) {
    // Remembered for persist, which renders the default filters: with a caller's own install the
    // written batch could differ from the rules in force.
    default_install_ = true;
    opts_.install = [&engine](uint32_t idx, const engine::KillSwitchState& st) {
      return InstallKillSwitchGuard(engine, idx, st);
    };
  }
  if (!opts_.clear) opts_.clear = [&engine] { return ClearKillSwitchGuard(engine); };
  if (!opts_.status) {
    // Captures this, so the guard has to stay at one address while the function is in use.
    opts_.status = [this](const engine::KillSwitchState& st) {
      return checkThroughKeptSession(st);
    };
  }
  if (!opts_.resolveInterface) opts_.resolveInterface = ResolveInterface;
  if (unicode::TrimSpace(opts_.tunnelName).empty()) opts_.tunnelName = "Velto";
}

Result<bool> KillSwitchGuard::checkThroughKeptSession(const engine::KillSwitchState& st) {
  // Held through the read as well as the opening, because a session may be used by one thread at a
  // time. Concurrent status checks therefore queue here.
  std::lock_guard lock(check_mu_);
  if (check_session_ == nullptr) {
    Result<std::unique_ptr<Session>> s = engine_.Open(false);
    if (!s) return Fail(WrapErr(s.error()));
    check_session_ = std::move(*s);
  }
  Result<bool> active = KillSwitchGuardActive(*check_session_, st);
  // A socket that failed once (its buffer overrun, the namespace gone) is not trusted again: the
  // next check opens a new one.
  if (!active) check_session_.reset();
  return active;
}

// Returns 0 for a tunnel that does not exist yet and fails only on other errors, such as a context
// that is done.
Result<uint32_t> KillSwitchGuard::tunnelIndex(const Context& ctx) {
  std::string name = unicode::TrimSpace(opts_.tunnelName);
  if (name.empty()) return 0u;
  Result<uint32_t> idx = opts_.resolveInterface(ctx, name);
  if (idx) return *idx;
  if (IsIgnorableKillSwitchTunnelMissingError(idx.error())) return 0u;
  return Fail(errors::Errorf("resolve kill-switch tunnel interface %q: %w", name, idx.error()));
}

// Works on a copy with Enabled forced on, so a failure reports "unenforced" even if the caller
// passed a disabled state. The error in the outcome is set only when resolving or installing
// failed; a persist failure shows in LastError alone.
killswitch::Outcome KillSwitchGuard::Enable(const Context& ctx, const engine::KillSwitchState& st) {
  engine::KillSwitchState enabled = st;
  enabled.Enabled = true;
  Result<uint32_t> idx = tunnelIndex(ctx);
  if (!idx) {
    return {unsupportedStatus("install kill-switch nftables guard failed", enabled), idx.error()};
  }
  // The type needs its namespace here, since inside this class plain Status names the method.
  if (velto::Status s = opts_.install(*idx, enabled); !s) {
    return {unsupportedStatus("install kill-switch nftables guard failed", enabled), s.error()};
  }
  // The rules are in force; a batch that cannot be written only costs the reboot's protection
  // until the daemon's start-up repair, so it is reported without undoing the install.
  if (Error err = persist(*idx, enabled)) {
    engine::KillSwitchStatus status = activeStatus(enabled);
    status.LastError = Sprintf("persist kill-switch nftables batch: %v", err);
    return {status, Error()};
  }
  return {activeStatus(enabled), Error()};
}

Error KillSwitchGuard::persist(uint32_t if_index, const engine::KillSwitchState& st) {
  if (opts_.persistPath.empty() || !default_install_) return {};
  Result<uint32_t> mark = engine_.ServiceMark();
  if (!mark) return mark.error();
  // Built from the same interface index and LAN setting as the install just made, with the service
  // mark asked for again. An index of 0 is written as it is.
  Result<std::string> batch = nft::RenderTable(std::string(kKillSwitchTable), false,
                                               KillSwitchFilters(if_index, st.AllowLAN, *mark));
  if (!batch) return batch.error();
  return ErrorOf(platform::WriteFileAtomic(
      opts_.persistPath, *batch,
      {.mode = 0600, .create_parent = true, .what = "kill-switch nftables batch"}));
}

engine::KillSwitchStatus KillSwitchGuard::Status(const Context&,
                                                 const engine::KillSwitchState& st) {
  // A disabled setting is answered without touching the engine.
  if (!st.Enabled) return inactiveStatus();
  Result<bool> active = opts_.status(st);
  // Two levels: the outer result says whether the check ran, the inner bool whether the rules are
  // there. Both negative cases report "unenforced", but only a failed check adds its cause to
  // LastError.
  if (!active) {
    engine::KillSwitchStatus s = unsupportedStatus("kill-switch nftables guard status failed", st);
    s.LastError = Sprintf("%s: %v", s.LastError, active.error());
    return s;
  }
  if (!*active) return unsupportedStatus("kill-switch nftables guard is not active", st);
  return activeStatus(st);
}

// Clears the rules first and removes the batch file only once that succeeded, so a failed clear
// leaves the file in place. No state is passed in, so the failure status is built from one with
// Enabled set, giving "unenforced".
killswitch::Outcome KillSwitchGuard::Disable(const Context&) {
  if (velto::Status s = opts_.clear(); !s) {
    return {unsupportedStatus("clear kill-switch nftables guard failed",
                              engine::KillSwitchState{.Enabled = true}),
            s.error()};
  }
  if (!opts_.persistPath.empty()) {
    std::error_code ec;
    // The error_code overload does not throw, and a file that was never written is no failure.
    std::filesystem::remove(opts_.persistPath, ec);
  }
  return {inactiveStatus(), Error()};
}

// ---- DNS guard ----

namespace {

class nftGuardSession final : public GuardSession {
 public:
  explicit nftGuardSession(std::unique_ptr<Session> s) : session_(std::move(s)) {}
  Status Close() override {
    // Dropping the dynamic session is what removes its table. A second Close finds a null pointer
    // and does nothing.
    session_.reset();
    return {};
  }

 private:
  std::unique_ptr<Session> session_;
};

// Eight random bytes give 16 hex digits. The name has to differ per guard because Apply opens the
// new one while the previous is still in force, and AddTable replaces a table of the same name.
Result<std::string> randomTableName() {
  uint8_t raw[8];
  if (::getrandom(raw, sizeof raw, 0) != ssize_t(sizeof raw)) {
    return Fail(Error::FromCode(std::error_code(errno, std::generic_category()), "random"));
  }
  return "velto_dnsguard_" + hex::Encode(std::span<const uint8_t>(raw, sizeof raw));
}

}  // namespace

Result<std::unique_ptr<GuardSession>> OpenDNSGuard(Engine& engine, uint32_t if_index,
                                                   bool block_ipv6) {
  Result<std::unique_ptr<Session>> s = engine.Open(true);
  if (!s) return Fail(WrapErr(s.error()));
  Result<std::string> table = randomTableName();
  if (!table) return Fail(table.error());
  Session& session = **s;
  // The highest matching weight decides, so the permits at 15 come before the DNS block at 14 and
  // the IPv6 block at 13. A DNS query through the tunnel interface matches at 15 and passes; one
  // leaving elsewhere from another process falls to 14. Any failure inside aborts the whole set.
  Status st = RunTransaction(session, [&]() -> velto::Status {
    if (velto::Status a = session.AddTable(*table); !a) return Fail(WrapErr(a.error()));
    Result<uint32_t> mark = engine.ServiceMark();
    if (!mark) return Fail(WrapErr(mark.error()));
    Target t{.session = session, .table = *table};
    if (velto::Status x = PermitCurrentService(t, 15, *mark); !x) return x;
    if (velto::Status x = PermitTunInterface(t, 15, if_index); !x) return x;
    if (velto::Status x = PermitLoopback(t, 15); !x) return x;
    if (velto::Status x = BlockVeltoDNS(t, 14); !x) return x;
    if (block_ipv6) return BlockVeltoIPv6(t, 13);
    return {};
  });
  if (!st) return Fail(st.error());  // the session closes with its context
  return std::unique_ptr<GuardSession>(std::make_unique<nftGuardSession>(std::move(*s)));
}

DNSGuard::DNSGuard(Engine& engine, OpenFunc open, InterfaceResolver resolve)
    : open_(std::move(open)), resolve_(std::move(resolve)) {
  if (!open_) {
    open_ = [&engine](uint32_t idx, bool block) { return OpenDNSGuard(engine, idx, block); };
  }
  if (!resolve_) resolve_ = ResolveInterface;
}

// The rules go only when the process ends (or Clear runs): never with a dropped backend.
DNSGuard::~DNSGuard() = default;

Status DNSGuard::Apply(const Context& ctx, const std::string& tunnel_link,
                       const std::string& ipv6_mode) {
  std::string name = unicode::TrimSpace(tunnel_link);
  // A blank link is a no-op that leaves an earlier guard in force; only Clear takes it down.
  if (name.empty()) return {};
  Result<uint32_t> idx = resolve_(ctx, name);
  if (!idx) {
    // Unlike the kill switch, a missing tunnel is an error here, and the earlier guard stays as it
    // was.
    return Fail(errors::Errorf("resolve DNS guard tunnel interface %q: %w", name, idx.error()));
  }
  // Opened before the old guard is touched, so the two overlap and the change leaves no gap
  // without rules.
  Result<std::unique_ptr<GuardSession>> fresh = open_(*idx, ipv6_mode == "block_no_tunnel");
  if (!fresh) return Fail(fresh.error());
  std::unique_ptr<GuardSession> previous;
  {
    std::lock_guard lk(mu_);
    previous = std::exchange(session_, std::move(*fresh));
    active_ = true;
  }
  if (previous) {
    // Closed outside the lock, so Active does not wait for it. If closing fails, the new guard is
    // already stored and active although Apply returns an error.
    if (Status st = previous->Close(); !st) {
      return Fail(errors::Errorf("close previous DNS egress guard: %w", st.error()));
    }
  }
  return {};
}

Status DNSGuard::Clear(const Context&) {
  std::unique_ptr<GuardSession> taken;
  {
    std::lock_guard lk(mu_);
    // Moving leaves session_ null, so a repeated Clear succeeds without doing anything.
    taken = std::move(session_);
    active_ = false;
  }
  if (!taken) return {};
  return taken->Close();
}

// Reports the flag set by Apply and reset by Clear; the kernel's tables are not read.
bool DNSGuard::Active() {
  std::lock_guard lk(mu_);
  return active_;
}

}  // namespace velto::firewall
