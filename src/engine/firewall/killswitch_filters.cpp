/*
 * Builds the kill switch's ordered list of permits and blocks, installs or clears it in one
 * transaction, and judges whether an enumerated rule set still enforces it. One function,
 * addKillSwitch, feeds both a real session on install and a recording session that needs no
 * engine, so the check compares against the list an install would add. The fixed name-to-key map
 * ties the two sides together: removal and check look filters up by those keys. An install clears
 * first, then adds the table, then the filters, all through one non-dynamic session. The check
 * works on layer, action, presence and order, and does not look at the conditions of a filter.
 */
#include "engine/firewall/killswitch_filters.h"

#include <set>

#include "engine/firewall/rules.h"

namespace velto::firewall {

namespace {

// Collects what an install adds, without an engine.
class recordingSession final : public Session {
 public:
  Status Begin() override { return {}; }
  Status Commit() override { return {}; }
  void Abort() override {}
  Status AddTable(const std::string&) override { return {}; }
  Status DeleteTable(const std::string&) override { return {}; }
  // Keeps the filters in the order they are added and ignores the table name, so the recorded list
  // has the same order as the calls in addKillSwitch.
  Status AddFilter(const std::string&, const Filter& f) override {
    filters.push_back(f);
    return {};
  }
  Status DeleteFilterByKey(const std::string&) override { return {}; }
  Result<FilterInfo> GetFilterByKey(const std::string&) override { return Fail(ErrNotFound); }
  Result<std::vector<FilterInfo>> EnumFilters() override { return std::vector<FilterInfo>{}; }
  std::vector<Filter> filters;
};

Status addKillSwitch(Target& t, uint32_t if_index, bool allow_lan, uint32_t mark) {
  if (Status st = PermitCurrentService(t, 15, mark); !st) return st;
  // Index 0 means that there is no tunnel, so neither the interface permits nor the forwarding
  // permits are added.
  if (if_index != 0) {
    if (Status st = PermitTunInterface(t, 15, if_index); !st) return st;
    if (Status st = PermitTunForward(t, 15, if_index); !st) return st;
  }
  if (Status st = PermitLoopback(t, 15); !st) return st;
  if (Status st = PermitAcquisition(t, 15); !st) return st;
  if (Status st = BlockKillSwitchDNS(t, 14); !st) return st;
  if (allow_lan) {
    if (Status st = PermitKillSwitchLAN(t, 13); !st) return st;
  }
  return BlockOrdinaryTraffic(t, 12);
}

bool ignorable(const Error& err) { return errors::Is(err, ErrNotFound); }

// Deletes in three passes by key and then drops the table. An object that is not found counts as
// done, so clearing twice, or clearing a half-removed kill switch, still succeeds; any other error
// stops it. The location defaults to the caller's, so that wrapped errors point there and not into
// this helper.
Status clearKillSwitchObjects(Session& s,
                              std::source_location where = std::source_location::current()) {
  const std::string table(kKillSwitchTable);
  Result<std::vector<FilterInfo>> all = s.EnumFilters();
  if (!all) return Fail(WrapErr(all.error(), where));
  // A key found by enumeration normally turns up again in the fixed list, and this set makes the
  // second attempt a no-op.
  std::set<std::string> handled;
  auto del = [&](const std::string& key) -> Status {
    if (!handled.insert(key).second) return {};
    if (Status st = s.DeleteFilterByKey(key); !st && !ignorable(st.error())) {
      return Fail(WrapErr(st.error(), where));
    }
    return {};
  };
  for (const FilterInfo& f : *all) {
    // This pass takes only filters of the kill switch's own table, whatever their key. The two
    // passes below go by known key instead and so also reach such a filter in another table.
    if (f.table != table) continue;
    if (Status st = del(f.key); !st) return st;
  }
  for (const auto& [name, key] : KillSwitchFilterKeys()) {
    if (Status st = del(key); !st) return st;
  }
  for (const std::string& key : RetiredKillSwitchFilterKeys()) {
    if (Status st = del(key); !st) return st;
  }
  // Dropping the table also removes what has no key, such as its chains and the rules without a
  // keyed comment.
  if (Status st = s.DeleteTable(table); !st && !ignorable(st.error())) {
    return Fail(WrapErr(st.error(), where));
  }
  return {};
}

std::vector<std::string> lanNames() {
  std::vector<std::string> out;
  // LAN access is switched on here so that the LAN permits are listed at all; they are then told
  // apart by weight 13, which addKillSwitch gives to nothing else.
  for (const Filter& f : KillSwitchFilters(0, true, 0)) {
    if (f.weight == 13) out.push_back(f.name);
  }
  // Discovery permits first, then the prefix permits in list order.
  std::stable_partition(out.begin(), out.end(), [](const std::string& n) {
    return n.find("mDNS") != std::string::npos || n.find("LLMNR") != std::string::npos;
  });
  return out;
}

}  // namespace

// Built on first use and kept until the process ends, so a pointer to it, as in Target, stays
// valid. KillSwitchFiltersActive looks names up with at(), which throws for a missing one, so a
// filter that the check requires must have its exact display name here.
const std::map<std::string, std::string>& KillSwitchFilterKeys() {
  static const std::map<std::string, std::string> kKeys = {
      // Generated from the display names: "ks-" and the first 8 hex digits of each name's SHA-256.
      // The kill-switch key test recomputes every entry.
      {"Permit outbound IPv4 traffic on TUN", "ks-22d979a5"},
      {"Permit inbound IPv4 traffic on TUN", "ks-fc5b624a"},
      {"Permit outbound IPv6 traffic on TUN", "ks-6b35671c"},
      {"Permit inbound IPv6 traffic on TUN", "ks-de881d25"},
      {"Permit outbound traffic for VeltoCLI service (IPv4)", "ks-2911db52"},
      {"Permit inbound traffic for VeltoCLI service (IPv4)", "ks-17144638"},
      {"Permit outbound traffic for VeltoCLI service (IPv6)", "ks-40cefd5d"},
      {"Permit inbound traffic for VeltoCLI service (IPv6)", "ks-1aabda4e"},
      {"Permit outbound on loopback (IPv4)", "ks-02ded59d"},
      {"Permit inbound on loopback (IPv4)", "ks-ccc6fb82"},
      {"Permit outbound on loopback (IPv6)", "ks-de451455"},
      {"Permit inbound on loopback (IPv6)", "ks-d8efd067"},
      {"Permit DHCPv4 client acquisition", "ks-4a5817ac"},
      {"Permit DHCPv6 client acquisition", "ks-334a62ea"},
      {"Permit IPv6 acquisition control type 133", "ks-6eaa4e75"},
      {"Permit IPv6 acquisition control type 134", "ks-53f6998a"},
      {"Permit IPv6 acquisition control type 135", "ks-986459cd"},
      {"Permit IPv6 acquisition control type 136", "ks-418ce63b"},
      {"Permit IPv6 acquisition control type 130", "ks-09db55d2"},
      {"Permit IPv6 acquisition control type 131", "ks-dfe970e1"},
      {"Permit IPv6 acquisition control type 132", "ks-1c6707e1"},
      {"Permit IPv6 acquisition control type 143", "ks-60cd47ae"},
      {"Block Velto kill-switch ordinary DNS outbound TCP/53 (IPv4)", "ks-34f47438"},
      {"Block Velto kill-switch ordinary DNS outbound TCP/853 (IPv4)", "ks-3ac38f8b"},
      {"Block Velto kill-switch ordinary DNS outbound UDP/53 (IPv4)", "ks-a58643ed"},
      {"Block Velto kill-switch ordinary DNS outbound UDP/853 (IPv4)", "ks-f9de8d18"},
      {"Block Velto kill-switch ordinary DNS outbound TCP/53 (IPv6)", "ks-df927b69"},
      {"Block Velto kill-switch ordinary DNS outbound TCP/853 (IPv6)", "ks-9e163cf9"},
      {"Block Velto kill-switch ordinary DNS outbound UDP/53 (IPv6)", "ks-776d4a1d"},
      {"Block Velto kill-switch ordinary DNS outbound UDP/853 (IPv6)", "ks-e04f93a2"},
      {"Permit Velto kill-switch LAN 10.0.0.0/8 outbound", "ks-f0cff7ca"},
      {"Permit Velto kill-switch LAN 10.0.0.0/8 inbound", "ks-d6be964a"},
      {"Permit Velto kill-switch LAN 172.16.0.0/12 outbound", "ks-009156cc"},
      {"Permit Velto kill-switch LAN 172.16.0.0/12 inbound", "ks-31c43654"},
      {"Permit Velto kill-switch LAN 192.168.0.0/16 outbound", "ks-dbe83dbc"},
      {"Permit Velto kill-switch LAN 192.168.0.0/16 inbound", "ks-79d5a82a"},
      {"Permit Velto kill-switch LAN 169.254.0.0/16 outbound", "ks-bc54d794"},
      {"Permit Velto kill-switch LAN 169.254.0.0/16 inbound", "ks-575a7924"},
      {"Permit Velto kill-switch LAN fe80::/10 outbound", "ks-1ec74f76"},
      {"Permit Velto kill-switch LAN fe80::/10 inbound", "ks-8ba990c8"},
      {"Permit Velto kill-switch LAN fc00::/7 outbound", "ks-adf7bf46"},
      {"Permit Velto kill-switch LAN fc00::/7 inbound", "ks-4c066331"},
      {"Permit Velto kill-switch mDNS (IPv4)", "ks-f1bc0cfc"},
      {"Permit Velto kill-switch mDNS (IPv6)", "ks-b3f09a6e"},
      {"Permit Velto kill-switch LLMNR (IPv4)", "ks-b46d1ea4"},
      {"Permit Velto kill-switch LLMNR (IPv6)", "ks-63834108"},
      {"Block Velto kill-switch ordinary outbound (IPv4)", "ks-9ffdd41d"},
      {"Block Velto kill-switch ordinary outbound (IPv6)", "ks-881e3e61"},
      {"Block Velto kill-switch ordinary inbound (IPv4)", "ks-6ea4ed07"},
      {"Block Velto kill-switch ordinary inbound (IPv6)", "ks-a615c12e"},
      // The forward chain: what the machine routes for others.
      {"Permit forwarded IPv4 traffic on TUN", "ks-0d5aa39b"},
      {"Permit forwarded IPv6 traffic on TUN", "ks-8baeb6c6"},
      {"Block Velto kill-switch ordinary DNS forwarded (IPv4)", "ks-a1701bfe"},
      {"Block Velto kill-switch ordinary DNS forwarded (IPv6)", "ks-8a782b16"},
      {"Permit Velto kill-switch LAN forwarded (IPv4)", "ks-18801130"},
      {"Permit Velto kill-switch LAN forwarded (IPv6)", "ks-bc8d1124"},
      {"Block Velto kill-switch ordinary forwarded (IPv4)", "ks-dca7e49b"},
      {"Block Velto kill-switch ordinary forwarded (IPv6)", "ks-11c2cf40"},
  };
  return kKeys;
}

const std::vector<std::string>& RetiredKillSwitchFilterKeys() {
  static const std::vector<std::string> kRetired;
  return kRetired;
}

// A dry run of addKillSwitch against the recorder. Because an install runs the same function, a
// change to the list reaches the install and the check together.
std::vector<Filter> KillSwitchFilters(uint32_t if_index, bool allow_lan, uint32_t mark) {
  recordingSession rec;
  Target t{.session = rec, .table = std::string(kKillSwitchTable), .keys = &KillSwitchFilterKeys()};
  (void)addKillSwitch(t, if_index, allow_lan, mark);
  // A member of a local object is not moved implicitly on return; without the move the whole
  // vector would be copied.
  return std::move(rec.filters);
}

Status InstallKillSwitchGuard(Engine& engine, uint32_t if_index,
                              const engine::KillSwitchState& st) {
  // A dynamic session would give its table the owner flag, and the kernel removes such a table
  // when the owning socket closes. False leaves a plain table that outlives this session.
  Result<std::unique_ptr<Session>> s = engine.Open(false);
  if (!s) return Fail(WrapErr(s.error()));
  Session& session = **s;
  return RunTransaction(session, [&]() -> Status {
    // The clear must come before AddTable: deleting a table also discards a pending add of the
    // same name, and AddFilter then fails for want of the table.
    if (Status c = clearKillSwitchObjects(session); !c) return c;
    if (Status a = session.AddTable(std::string(kKillSwitchTable)); !a) {
      return Fail(WrapErr(a.error()));
    }
    // The mark is fetched before the first filter is added, so an engine that cannot supply one
    // ends the install with an error instead of writing a service permit without a real mark.
    Result<uint32_t> mark = engine.ServiceMark();
    if (!mark) return Fail(WrapErr(mark.error()));
    Target t{.session = session,
             .table = std::string(kKillSwitchTable),
             .keys = &KillSwitchFilterKeys()};
    return addKillSwitch(t, if_index, st.AllowLAN, *mark);
  });
}

Status ClearKillSwitchGuard(Engine& engine) {
  Result<std::unique_ptr<Session>> s = engine.Open(false);
  if (!s) return Fail(WrapErr(s.error()));
  Session& session = **s;
  return RunTransaction(session, [&]() -> Status { return clearKillSwitchObjects(session); });
}

Result<bool> KillSwitchGuardActive(Engine& engine, const engine::KillSwitchState& st) {
  Result<std::unique_ptr<Session>> s = engine.Open(false);
  if (!s) return Fail(WrapErr(s.error()));
  // The first dereference unwraps the result, the second the owning pointer. The session lives
  // until this function returns, which covers the enumeration.
  return KillSwitchGuardActive(**s, st);
}

Result<bool> KillSwitchGuardActive(Session& session, const engine::KillSwitchState& st) {
  Result<std::vector<FilterInfo>> all = session.EnumFilters();
  if (!all) return Fail(WrapErr(all.error()));
  return KillSwitchFiltersActive(*all, st);
}

bool KillSwitchFiltersActive(const std::vector<FilterInfo>& filters,
                             const engine::KillSwitchState& st) {
  const std::vector<FilterInfo>* all = &filters;
  std::map<std::string, const FilterInfo*> by_key;
  // If a key occurs more than once, emplace keeps the first filter listed, and that one is
  // compared below.
  for (const FilterInfo& f : *all) by_key.emplace(f.key, &f);

  // LAN access is on so that the LAN filters are known even when the state forbids them. The zero
  // mark does no harm, because conditions are not compared. The maps below point into this vector,
  // so it has to stay in place until the end.
  const std::vector<Filter> expected = KillSwitchFilters(0, true, 0);
  std::map<std::string, const Filter*> want;
  for (const Filter& f : expected) want.emplace(f.key, &f);
  const std::map<std::string, std::string>& keys = KillSwitchFilterKeys();
  std::vector<std::string> lan = lanNames();
  std::set<std::string> lan_set(lan.begin(), lan.end());

  // Required: everything but the tunnel permits, the LAN names only with LAN access, in the
  // order service, loopback, acquisition, DNS blocks, LAN, ordinary blocks.
  std::vector<std::string> required;
  for (const Filter& f : expected) {
    // Tunnel permits depend on an interface index that this check is not given, so their absence
    // does not make the kill switch inactive.
    bool tunnel = f.name.find("on TUN") != std::string::npos;
    if (tunnel || lan_set.contains(f.name)) continue;
    if (f.weight == 12 && st.AllowLAN) continue;  // after the LAN names
    required.push_back(f.name);
  }
  if (st.AllowLAN) {
    required.insert(required.end(), lan.begin(), lan.end());
    for (const Filter& f : expected) {
      if (f.weight == 12) required.push_back(f.name);
    }
  }
  for (const std::string& name : required) {
    const std::string& key = keys.at(name);
    auto it = by_key.find(key);
    if (it == by_key.end()) return false;
    const FilterInfo& got = *it->second;
    const Filter& exp = *want.at(key);
    // KeyedFilters sets disabled when the chain is not hooked as written, the verdict is
    // unexpected or no family is known, so a rule that is merely present does not count.
    if (got.disabled || got.layer != exp.layer || got.action != exp.action) return false;
  }
  // A leftover LAN permit would keep the local networks open although the state forbids them, so
  // its mere presence fails the check, even if it is disabled.
  if (!st.AllowLAN) {
    for (const std::string& name : lan) {
      if (by_key.contains(keys.at(name))) return false;
    }
    for (const std::string& key : RetiredKillSwitchFilterKeys()) {
      if (by_key.contains(key)) return false;
    }
  }
  // Weight order: within each layer of the table, a keyed filter never follows one of lower
  // weight (the first match decides, so a permit moved below a block no longer permits).
  std::map<std::pair<int, int>, int> last_weight;
  // This relies on the filters coming in listing order. Weights 15, 15, 14, 12 within one layer
  // pass; 15, 12, 14 fail at the 14, because it exceeds the 12 before it. Keys outside the
  // expected list are passed over.
  for (const FilterInfo& f : *all) {
    if (f.table != kKillSwitchTable) continue;
    auto w = want.find(f.key);
    if (w == want.end()) continue;
    // Direction and family are tracked separately, because a rule for one family cannot match a
    // packet of the other even when both share a chain.
    auto layer = std::make_pair(int(f.layer.direction), int(f.layer.family));
    auto [it, fresh] = last_weight.emplace(layer, w->second->weight);
    if (!fresh) {
      if (w->second->weight > it->second) return false;
      it->second = w->second->weight;
    }
  }
  return true;
}

}  // namespace velto::firewall
