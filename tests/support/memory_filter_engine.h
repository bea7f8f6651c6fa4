// The in-memory filter engine (header-only) behind firewall::Engine: sessions whose dynamic
// tables go with them, transactions with rollback, keyed filters with a disabled flag, the
// failure of the n-th operation and of the identity check, and an evaluator that decides a
// packet across tables the way the nftables rendering does (first match per table by weight, a
// block in any table wins, inbound replies and address acquisition let in before the filters).
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/firewall/firewall.h"
#include "platform/machine/winerror.h"

namespace velto::testing {

// Keeps named filter tables in a map under one mutex and lets sessions edit them. Open hands out a
// MemoryFilterSession; its Begin copies the whole map, its edits go to that copy, and Commit moves
// the copy back while Abort drops it. Allows judges a packet against the engine's own map, so
// edits not yet committed have no effect on the verdict. A session holds a reference to the engine
// and locks its mutex even on destruction of a dynamic one, so the engine must outlive its
// sessions.
class MemoryFilterEngine final : public firewall::Engine {
 public:
  struct Stored {
    firewall::Filter filter;
    bool disabled = false;
  };
  struct Table {
    int owner = 0;                // the dynamic session that made it, 0 for a persistent table
    std::vector<Stored> filters;  // by weight, ties in add order
  };
  using Tables = std::map<std::string, Table>;

  // A packet as the evaluator sees it; remote is the peer's address (a forwarded packet's
  // destination, if_index the interface it leaves by).
  struct Packet {
    firewall::Direction direction = firewall::Direction::Outbound;
    firewall::Family family = firewall::Family::IPv4;
    uint32_t if_index = 2;
    bool loopback = false;
    uint32_t mark = 0;
    std::string remote = "198.51.100.2";
    uint32_t protocol = 6;
    uint32_t local_port = 40000;
    uint32_t remote_port = 80;
    int icmp_type = -1;
    bool established = false;
  };

  Result<std::unique_ptr<firewall::Session>> Open(bool dynamic) override;
  Result<uint32_t> ServiceMark() override {
    std::lock_guard lk(mu);
    // Counted before the identity check, so an injected failure hides fail_identity when both are
    // set.
    if (countOp()) return Fail(firewall::EngineFailure("injected failure"));
    if (fail_identity) return Fail(platform::WinErr(platform::kErrorNoSuchGroup));
    return mark;
  }

  // The next operations fail from the n-th on (1 = the next one); 0 never.
  void FailAt(int n) {
    std::lock_guard lk(mu);
    fail_at = n;
    // Counting restarts here: after FailAt(3) two operations succeed, then the third and all later
    // ones fail until FailAt is called again.
    ops = 0;
  }
  void SetDisabled(const std::string& key, bool disabled) {
    std::lock_guard lk(mu);
    for (auto& [name, t] : tables) {
      for (Stored& s : t.filters) {
        if (s.filter.key == key) s.disabled = disabled;
      }
    }
  }
  // Adds a keyed filter to a table of its own, outside any feature.
  void Plant(const std::string& table, firewall::Filter f) {
    std::lock_guard lk(mu);
    // A table created here gets owner 0, which no session id equals, so it outlasts every session.
    // Neither a transaction nor the operation count is involved.
    insert(tables[table], std::move(f));
  }
  std::vector<std::string> TableNames() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& [name, t] : tables) out.push_back(name);
    return out;
  }
  size_t FilterCount(const std::string& table) {
    std::lock_guard lk(mu);
    auto it = tables.find(table);
    // An unknown table and an empty one both give 0; TableNames tells them apart.
    return it == tables.end() ? 0 : it->second.filters.size();
  }
  size_t TotalFilters() {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (const auto& [name, t] : tables) n += t.filters.size();
    return n;
  }

  bool Allows(const Packet& p) {
    std::lock_guard lk(mu);
    auto remote = firewall::Prefix::Parse(p.remote);
    for (const auto& [name, t] : tables) {
      // One refusing table settles it; with no tables at all the packet is allowed. A remote that
      // does not parse is judged as a default Prefix.
      if (!tableAccepts(t, p, remote ? *remote : firewall::Prefix{})) return false;
    }
    return true;
  }

  // Takes no lock itself: callers hold mu. The new filter goes before the first one of strictly
  // lower weight, which keeps the order that first-match evaluation relies on. With weights 10, 5,
  // 5, a new 7 lands after the 10 and a new 5 at the end.
  static void insert(Table& t, firewall::Filter f) {
    auto pos = std::find_if(t.filters.begin(), t.filters.end(),
                            [&](const Stored& s) { return s.filter.weight < f.weight; });
    t.filters.insert(pos, Stored{std::move(f)});
  }

  // An operation counted against FailAt; true when it is to fail. Caller holds mu.
  bool countOp() {
    if (fail_at == 0) return false;
    // With fail_at 2 the first call gives 1 >= 2, false; the second 2 >= 2, true, as does every
    // one after it.
    return ++ops >= fail_at;
  }

  std::mutex mu;
  Tables tables;
  int next_session = 0;
  int fail_at = 0;
  int ops = 0;
  bool fail_identity = false;
  uint32_t mark = 0x56454c54;

 private:
  static bool matches(const firewall::Condition& c, const Packet& p,
                      const firewall::Prefix& remote) {
    using firewall::Field;
    switch (c.field) {
      case Field::Interface:
        // A loopback packet matches no interface condition, whatever its if_index.
        return !p.loopback && p.if_index == c.value;
      case Field::Loopback:
        return p.loopback;
      case Field::Service:
        return p.mark == c.value;
      case Field::RemoteAddress:
        return c.prefix.Contains(remote);
      case Field::Protocol:
        return p.protocol == c.value;
      case Field::LocalPort:
        // Ports count only for TCP (6) and UDP (17), so the default ports of a Packet set to ICMP
        // cannot match.
        return (p.protocol == 6 || p.protocol == 17) && p.local_port == c.value;
      case Field::RemotePort:
        return (p.protocol == 6 || p.protocol == 17) && p.remote_port == c.value;
      case Field::ICMPType:
        return (p.protocol == 1 || p.protocol == 58) && p.icmp_type == int(c.value);
    }
    return false;
  }

  static bool filterMatches(const firewall::Filter& f, const Packet& p,
                            const firewall::Prefix& remote) {
    if (f.layer.direction != p.direction || f.layer.family != p.family) return false;
    // Same field ORed, fields ANDed.
    std::map<firewall::Field, bool> fields;
    for (const firewall::Condition& c : f.conditions) {
      // A field seen first starts as false. Conditions RemotePort 80, RemotePort 443 and Protocol
      // 6 on a TCP packet to 443 give RemotePort true and Protocol true: a match.
      fields[c.field] = fields[c.field] || matches(c, p, remote);
    }
    // True for an empty map too: a filter without conditions matches every packet of its layer.
    return std::all_of(fields.begin(), fields.end(), [](const auto& kv) { return kv.second; });
  }

  static bool tableAccepts(const Table& t, const Packet& p, const firewall::Prefix& remote) {
    // A forwarded packet marked established is the reply of a flow let through.
    if (p.direction == firewall::Direction::Forward && p.established) return true;
    // These exemptions come before the filters, so not even a block filter stops them. An outbound
    // packet marked established gets none and is still filtered.
    if (p.direction == firewall::Direction::Inbound) {
      if (p.established) return true;
      // ICMPv6 router advertisement, neighbour solicitation and advertisement, redirect, and the
      // multicast listener messages.
      static const std::set<int> kAcquisition = {134, 135, 136, 137, 130, 131, 132, 143};
      if (p.family == firewall::Family::IPv6 && p.protocol == 58 &&
          kAcquisition.contains(p.icmp_type)) {
        return true;
      }
      // A DHCPv4 answer, from server port 67 to client port 68; the next check is its DHCPv6
      // counterpart.
      if (p.protocol == 17 && p.family == firewall::Family::IPv4 && p.remote_port == 67 &&
          p.local_port == 68) {
        return true;
      }
      if (p.protocol == 17 && p.family == firewall::Family::IPv6 && p.remote_port == 547 &&
          p.local_port == 546) {
        return true;
      }
    }
    for (const Stored& s : t.filters) {
      if (s.disabled) continue;
      if (filterMatches(s.filter, p, remote)) return s.filter.action == firewall::Action::Permit;
    }
    // No enabled filter matched: the table accepts, so blocking by default takes a low-weight
    // block filter without conditions.
    return true;
  }
};

class MemoryFilterSession final : public firewall::Session {
 public:
  MemoryFilterSession(MemoryFilterEngine& e, int id, bool dynamic)
      : e_(e), id_(id), dynamic_(dynamic) {}
  ~MemoryFilterSession() override {
    if (!dynamic_) return;
    std::lock_guard lk(e_.mu);
    // Only committed tables need removing; an unfinished transaction goes with work_.
    std::erase_if(e_.tables, [&](const auto& kv) { return kv.second.owner == id_; });
  }

  Status Begin() override {
    std::lock_guard lk(e_.mu);
    if (e_.countOp()) return Fail(firewall::EngineFailure("injected failure"));
    work_ = e_.tables;
    in_tx_ = true;
    return {};
  }
  Status Commit() override {
    std::lock_guard lk(e_.mu);
    // On this failure the engine's tables are untouched and the transaction stays open, to be
    // retried or aborted.
    if (e_.countOp()) return Fail(firewall::EngineFailure("injected failure"));
    // Replaces the whole map, so changes made to the engine's tables since Begin do not survive.
    // work_ is filled anew by the next Begin before check lets an edit through.
    e_.tables = std::move(work_);
    in_tx_ = false;
    return {};
  }
  void Abort() override {
    std::lock_guard lk(e_.mu);
    in_tx_ = false;
    work_.clear();
  }
  Status AddTable(const std::string& name) override {
    std::lock_guard lk(e_.mu);
    if (Status st = check(); !st) return st;
    // An existing table of this name is replaced by an empty one.
    work_[name] = MemoryFilterEngine::Table{.owner = dynamic_ ? id_ : 0};
    return {};
  }
  Status DeleteTable(const std::string& name) override {
    std::lock_guard lk(e_.mu);
    if (Status st = check(); !st) return st;
    if (work_.erase(name) == 0) return Fail(firewall::ErrNotFound);
    return {};
  }
  Status AddFilter(const std::string& table, const firewall::Filter& f) override {
    std::lock_guard lk(e_.mu);
    if (Status st = check(); !st) return st;
    auto it = work_.find(table);
    if (it == work_.end()) return Fail(firewall::EngineFailure("no such table " + table));
    MemoryFilterEngine::insert(it->second, f);
    return {};
  }
  Status DeleteFilterByKey(const std::string& key) override {
    std::lock_guard lk(e_.mu);
    if (Status st = check(); !st) return st;
    for (auto& [name, t] : work_) {
      auto n = std::erase_if(t.filters, [&](const auto& s) { return s.filter.key == key; });
      // Stops at the first table, in name order, that held the key; later tables are not searched.
      if (n > 0) return {};
    }
    return Fail(firewall::ErrNotFound);
  }
  Result<firewall::FilterInfo> GetFilterByKey(const std::string& key) override {
    // Called without holding mu: EnumFilters locks it, and a second lock on the same thread would
    // deadlock. The lookup counts as one operation.
    Result<std::vector<firewall::FilterInfo>> all = EnumFilters();
    if (!all) return Fail(all.error());
    for (firewall::FilterInfo& f : *all) {
      if (f.key == key) return std::move(f);
    }
    return Fail(firewall::ErrNotFound);
  }
  Result<std::vector<firewall::FilterInfo>> EnumFilters() override {
    std::lock_guard lk(e_.mu);
    if (e_.countOp()) return Fail(firewall::EngineFailure("injected failure"));
    std::vector<firewall::FilterInfo> out;
    // Reads the committed tables, not work_, so a filter added in an open transaction is not
    // listed until Commit. No transaction is needed.
    for (const auto& [name, t] : e_.tables) {
      for (const auto& s : t.filters) {
        if (s.filter.key.empty()) continue;
        out.push_back(firewall::FilterInfo{.key = s.filter.key,
                                           .name = s.filter.name,
                                           .table = name,
                                           .layer = s.filter.layer,
                                           .action = s.filter.action,
                                           .disabled = s.disabled});
      }
    }
    return out;
  }

 private:
  Status check() {
    // Tested before countOp, so an edit outside a transaction does not use up a counted operation.
    // Callers hold mu.
    if (!in_tx_) return Fail(firewall::EngineFailure("no transaction"));
    if (e_.countOp()) return Fail(firewall::EngineFailure("injected failure"));
    return {};
  }
  MemoryFilterEngine& e_;
  int id_;
  bool dynamic_;
  bool in_tx_ = false;
  MemoryFilterEngine::Tables work_;
};

// Defined after MemoryFilterSession because make_unique needs the complete type. Ids start at 1,
// leaving owner 0 for persistent tables.
inline Result<std::unique_ptr<firewall::Session>> MemoryFilterEngine::Open(bool dynamic) {
  std::lock_guard lk(mu);
  if (countOp()) return Fail(firewall::EngineFailure("injected failure"));
  return std::unique_ptr<firewall::Session>(
      std::make_unique<MemoryFilterSession>(*this, ++next_session, dynamic));
}

}  // namespace velto::testing
