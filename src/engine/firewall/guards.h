// The two guards over the filter engine: the kill-switch guard behind the control service's
// kill-switch policy, and the DNS guard of the DNS lock-down.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/firewall/firewall.h"
#include "engine/interfaces/dns_guard.h"
#include "engine/interfaces/killswitch_guard.h"

namespace velto::firewall {

// The interface index of a name in the calling thread's network namespace (0 stands for none):
// the context's error when it is done, Windows error 2 for no such device, 87 for a name the
// kernel rejects.
Result<uint32_t> ResolveInterface(const Context& ctx, const std::string& name);
// Windows errors 1168, 2 or 87 in the chain: the tunnel does not exist (yet).
bool IsIgnorableKillSwitchTunnelMissingError(const Error& err);

using InterfaceResolver = std::function<Result<uint32_t>(const Context&, const std::string&)>;

// The kill-switch guard on nftables. The engine's tables are its state; it keeps none.
class KillSwitchGuard final : public killswitch::Guard {
 public:
  struct Options {
    std::function<velto::Status(uint32_t if_index, const engine::KillSwitchState&)> install;
    std::function<velto::Status()> clear;
    std::function<Result<bool>(const engine::KillSwitchState&)> status;
    InterfaceResolver resolveInterface;
    std::string tunnelName;  // blank: "Velto"
    // Where each install writes its batch (root-only; removed on clear), for a boot-time loader:
    // the kernel keeps no rule across a reboot. Empty: nowhere. Only with the default install.
    std::string persistPath;
  };
  // Missing options default to the kill-switch filters on `engine` and ResolveInterface. The
  // default check reads through one session the guard keeps open from its first check on (made in
  // the namespace of the thread that checks first), so that a status poll does not open and close
  // a library context with its netlink socket each time.
  KillSwitchGuard(Engine& engine, Options opts = {});

  engine::KillSwitchStatus Status(const Context& ctx, const engine::KillSwitchState& st) override;
  killswitch::Outcome Enable(const Context& ctx, const engine::KillSwitchState& st) override;
  killswitch::Outcome Disable(const Context& ctx) override;

 private:
  Result<uint32_t> tunnelIndex(const Context& ctx);
  Error persist(uint32_t if_index, const engine::KillSwitchState& st);
  Result<bool> checkThroughKeptSession(const engine::KillSwitchState& st);
  Engine& engine_;
  bool default_install_ = false;
  Options opts_;
  std::mutex check_mu_;
  std::unique_ptr<Session> check_session_;  // under check_mu_; dropped after a failed read
};

// The file name of the persisted install batch in the service's state folder.
inline constexpr std::string_view kKillSwitchBatchFile = "killswitch.nft";

// The platform word of every status the guard reports.
inline constexpr std::string_view kKillSwitchPlatform = "nftables";

// An open DNS guard: its rules stay in force until it is closed or destroyed.
class GuardSession {
 public:
  virtual ~GuardSession() = default;
  virtual Status Close() = 0;
};

// A DNS guard's rules in an owner table "velto_dnsguard_" + 16 random hex digits, made through a
// dynamic session of its own: they go with the session, or with the process.
Result<std::unique_ptr<GuardSession>> OpenDNSGuard(Engine& engine, uint32_t if_index,
                                                   bool block_ipv6);

class DNSGuard final : public dnsguard::Guard {
 public:
  using OpenFunc =
      std::function<Result<std::unique_ptr<GuardSession>>(uint32_t if_index, bool block_ipv6)>;
  DNSGuard(Engine& engine, OpenFunc open = {}, InterfaceResolver resolve = {});
  ~DNSGuard() override;

  Status Apply(const Context& ctx, const std::string& tunnel_link,
               const std::string& ipv6_mode) override;
  Status Clear(const Context& ctx) override;
  bool Active() override;

 private:
  OpenFunc open_;
  InterfaceResolver resolve_;
  std::mutex mu_;
  bool active_ = false;
  std::unique_ptr<GuardSession> session_;
};

}  // namespace velto::firewall
