// The one fake DNS lock-down backend (header-only), shared by the recovery's and the applied
// lock-down's tests.
//
//   FakeDNSLockdownBackend b;                          // both capabilities, in memory
//   b.SetLink({.Name = "Velto", .Layer = "windows_dns_client", .Servers = {"192.168.1.1"}});
//   b.Script("Restore", Error::New("boom"), 2);        // only the second Restore fails
//   ... run the recovery ...
//   b.Link("windows_dns_client", "Velto");             // what is on the link now
//   b.Calls();                                         // "Restore windows_dns_client/Velto", ...
//
// It models the present DNS values of links by layer and name: Apply writes the plan's servers
// and search domains on the tunnel link, Restore writes each recorded link's values back, and
// Snapshot, Observe and ObserveRecoveryLink read what is there. A link that is not modelled (or
// was removed) has no remaining state: ObserveRecoveryLink gives ErrNoRemainingState, Snapshot
// and Observe an empty, automatic link. The guard is a flag that Apply sets and Restore (of a
// snapshot with a non-primary link) and ClearGuard clear.
//
// Options leave either capability out, and a file makes the model outlive the process: every
// change is written to it atomically and every call reads it first, so a child killed with
// SIGKILL leaves what it changed for the next process.
//
// A scripted error is returned before anything changes; the call is logged either way.
//
// Threads: every method may be called from any thread.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "engine/dnslockdown/lockdown_backend.h"
#include "platform/file/atomic_file.h"
#include "support/test_support.h"

namespace velto::testing {

class FakeDNSLockdownBackend : public dnslockdown::DNSLockdownBackend,
                               public dnslockdown::dnsLockdownGuardCleaner,
                               public dnslockdown::dnsRecoveryLinkObserver {
 public:
  using DNSLockdownLinkState = state::DNSLockdownLinkState;
  using DNSLockdownPlan = dnslockdown::DNSLockdownPlan;
  using DNSLockdownSnapshot = dnslockdown::DNSLockdownSnapshot;

  struct Options {
    std::string layer = "windows_dns_client";  // the layer Apply, Snapshot and Observe use
    bool guard_cleaner = true;
    bool link_observer = true;
    std::filesystem::path file;  // empty: in memory
  };

  FakeDNSLockdownBackend() : FakeDNSLockdownBackend(Options{}) {}
  explicit FakeDNSLockdownBackend(Options opts) : opts_(std::move(opts)) {}

  // ---- the model ----

  // The link's present values (its owner, was-primary flag and families are not kept).
  void SetLink(const DNSLockdownLinkState& link) {
    std::lock_guard lk(mu_);
    load();
    model_.Links[key(link.Layer, link.Name)] = values(link);
    save();
  }
  void RemoveLink(const std::string& layer, const std::string& name) {
    std::lock_guard lk(mu_);
    load();
    model_.Links.erase(key(layer, name));
    save();
  }
  std::optional<DNSLockdownLinkState> Link(const std::string& layer, const std::string& name) {
    std::lock_guard lk(mu_);
    load();
    auto it = model_.Links.find(key(layer, name));
    if (it == model_.Links.end()) return std::nullopt;
    return it->second;
  }
  bool GuardActive() {
    std::lock_guard lk(mu_);
    load();
    return model_.Guard;
  }
  void SetGuardActive(bool on) {
    std::lock_guard lk(mu_);
    load();
    model_.Guard = on;
    save();
  }

  // err for every call of the operation (nth 0) or only for its nth call (1-based).
  void Script(const std::string& op, Error err, int nth = 0) {
    std::lock_guard lk(mu_);
    scripted_[{op, nth}] = std::move(err);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  int Count(const std::string& op) {
    std::lock_guard lk(mu_);
    return counts_[op];
  }

  // ---- the backend ----

  Status Apply(const Context&, const DNSLockdownPlan& plan,
               const dnslockdown::DNSLockdownBootstrapAllow&) override {
    std::lock_guard lk(mu_);
    load();
    if (Error e = begin("Apply", plan.TunnelLink.Name)) return Fail(e);
    model_.Guard = true;
    if (!plan.TunnelLink.Name.empty()) {
      DNSLockdownLinkState& l = model_.Links[key(opts_.layer, plan.TunnelLink.Name)];
      l = DNSLockdownLinkState{.Name = plan.TunnelLink.Name,
                               .Layer = opts_.layer,
                               .Servers = plan.Servers,
                               .SearchDomains = plan.SearchDomains,
                               .Automatic = plan.Servers.empty()};
    }
    save();
    return {};
  }

  Result<dnslockdown::DNSLockdownObservation> Observe(const Context&,
                                                      const DNSLockdownPlan& plan) override {
    std::lock_guard lk(mu_);
    load();
    if (Error e = begin("Observe", plan.TunnelLink.Name)) return Fail(e);
    dnslockdown::DNSLockdownObservation o;
    if (plan.TunnelLink.Name.empty() || plan.Servers.empty()) {
      o.Status.State = "disabled";
      o.Status.Resolver = "unknown";
      o.Status.Guard = "absent";
      o.Status.IPv4 = o.Status.IPv6 = "off";
      o.Status.Message = "DNS lockdown has no active tunnel plan";
      return o;
    }
    DNSLockdownLinkState l = present(opts_.layer, plan.TunnelLink.Name, plan);
    const bool match = dnslockdown::dnsLockdownServersEqual(l.Servers, plan.Servers);
    l.Owner = match ? "velto" : "external_app";
    // The real backend's words, without its per-family detail.
    o.Status.State = match && model_.Guard ? "tunnel" : "leak";
    o.Status.Resolver = match ? "owned" : "external";
    o.Status.Guard = model_.Guard ? "active" : "absent";
    o.Status.IPv4 = match && model_.Guard ? "tunnel" : "leak";
    o.Status.IPv6 = plan.IPv6Mode == "passthrough" ? "disabled_by_user"
                    : plan.IPv6Mode == "block_no_tunnel"
                        ? (model_.Guard ? "blocked_no_tunnel" : "leaking")
                    : plan.IPv6Mode == "tunnel" ? (match ? "tunnel" : "leaking")
                                                : "off";
    o.Status.Message = !match          ? "tunnel DNS is not Velto-owned"
                       : !model_.Guard ? "DNS egress guard is absent"
                                       : "DNS lockdown active on " + plan.TunnelLink.Name;
    o.Links.push_back(std::move(l));
    return o;
  }

  Status Restore(const Context&, const DNSLockdownSnapshot& snapshot) override {
    std::lock_guard lk(mu_);
    load();
    std::string names;
    for (const DNSLockdownLinkState& l : snapshot.Links) {
      names += (names.empty() ? "" : ",") + l.Layer + "/" + l.Name;
    }
    if (Error e = begin("Restore", names)) return Fail(e);
    bool tunnel = false;
    for (const DNSLockdownLinkState& l : snapshot.Links) {
      if (l.Name.empty()) continue;
      model_.Links[key(l.Layer, l.Name)] = values(l);
      tunnel = tunnel || !l.WasPrimary;
    }
    if (tunnel) model_.Guard = false;
    save();
    return {};
  }

  Result<DNSLockdownSnapshot> Snapshot(const Context&, const DNSLockdownPlan& plan) override {
    std::lock_guard lk(mu_);
    load();
    if (Error e = begin("Snapshot", plan.TunnelLink.Name)) return Fail(e);
    DNSLockdownSnapshot s{.Version = 1};
    if (plan.TunnelLink.Name.empty()) return s;
    DNSLockdownLinkState l = present(opts_.layer, plan.TunnelLink.Name, plan);
    l.Owner = dnslockdown::dnsLockdownServersEqual(l.Servers, plan.Servers) ? "velto" : "user";
    s.Links.push_back(std::move(l));
    return s;
  }

  dnslockdown::dnsLockdownGuardCleaner* GuardCleaner() override {
    return opts_.guard_cleaner ? this : nullptr;
  }
  dnslockdown::dnsRecoveryLinkObserver* RecoveryLinkObserver() override {
    return opts_.link_observer ? this : nullptr;
  }

  Status ClearGuard(const Context&) override {
    std::lock_guard lk(mu_);
    load();
    if (Error e = begin("ClearGuard", "")) return Fail(e);
    model_.Guard = false;
    save();
    return {};
  }

  Result<DNSLockdownLinkState> ObserveRecoveryLink(const Context&,
                                                   const DNSLockdownLinkState& recorded,
                                                   const DNSLockdownPlan*) override {
    std::lock_guard lk(mu_);
    load();
    if (Error e = begin("ObserveRecoveryLink", recorded.Layer + "/" + recorded.Name)) {
      return Fail(e);
    }
    auto it = model_.Links.find(key(recorded.Layer, recorded.Name));
    if (it == model_.Links.end()) return Fail(dnslockdown::ErrNoRemainingState);
    DNSLockdownLinkState l = it->second;
    l.Owner = "unknown";
    l.WasPrimary = recorded.WasPrimary;
    l.WindowsDNSFamilies = recorded.WindowsDNSFamilies;
    return l;
  }

 private:
  struct Model {
    std::map<std::string, DNSLockdownLinkState> Links;
    bool Guard = false;
    static constexpr auto kFields = std::tuple{json::Field{"links", &Model::Links, json::Always},
                                               json::Field{"guard", &Model::Guard, json::Always}};
  };

  static std::string key(const std::string& layer, const std::string& name) {
    return layer + "/" + name;
  }
  // What a link holds: its identity and values, nothing of who judged it.
  static DNSLockdownLinkState values(DNSLockdownLinkState l) {
    l.Owner.clear();
    l.WasPrimary = false;
    l.WindowsDNSFamilies.clear();
    l.ObserveOnly = false;
    return l;
  }
  // The link as a snapshot or an observation sees it (under mu_).
  DNSLockdownLinkState present(const std::string& layer, const std::string& name,
                               const DNSLockdownPlan& plan) {
    auto it = model_.Links.find(key(layer, name));
    DNSLockdownLinkState l =
        it == model_.Links.end()
            ? DNSLockdownLinkState{.Name = name, .Layer = layer, .Automatic = true}
            : it->second;
    l.WasPrimary = plan.PrimaryLink.Name == name;
    return l;
  }
  // Logs the call; the scripted error of this call, if any (under mu_).
  Error begin(const std::string& op, const std::string& args) {
    calls_.push_back(args.empty() ? op : op + " " + args);
    const int n = ++counts_[op];
    if (auto it = scripted_.find({op, n}); it != scripted_.end() && it->second) return it->second;
    if (auto it = scripted_.find({op, 0}); it != scripted_.end() && it->second) return it->second;
    return {};
  }
  void load() {
    if (opts_.file.empty()) return;
    std::error_code ec;
    if (!std::filesystem::exists(opts_.file, ec)) return;
    Model m;
    if (json::Unmarshal(ReadFile(opts_.file), m)) model_ = std::move(m);
  }
  void save() {
    if (opts_.file.empty()) return;
    (void)platform::WriteFileAtomic(opts_.file, json::Marshal(model_));
  }

  std::mutex mu_;
  Options opts_;
  Model model_;
  std::map<std::pair<std::string, int>, Error> scripted_;
  std::map<std::string, int> counts_;
  std::vector<std::string> calls_;
};

}  // namespace velto::testing
