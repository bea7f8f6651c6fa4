// The filter engine over nftables. A session is one library context; a transaction collects
// its operations and commits them as one batch, which the kernel applies atomically. Reads
// list the inet ruleset (as text where it can be read to the letter, else as JSON) and judge each
// keyed rule against what the renderer writes.
#include <set>

#include "engine/firewall/firewall.h"
#include "engine/firewall/nft_text.h"
#include "platform/machine/winerror.h"
#include "platform/nftables/nftables.h"
#include "sockets/socketopt/socketopt.h"

namespace velto::firewall {

namespace {

Error engineError(const Error& lib) { return EngineFailure(lib.Message()); }

class nftSession final : public Session {
 public:
  nftSession(nftables::Context ctx, bool dynamic) : ctx_(std::move(ctx)), dynamic_(dynamic) {}

  Status Begin() override {
    if (in_tx_) return Fail(EngineFailure("firewall transaction already open"));
    in_tx_ = true;
    adds_.clear();
    deleted_tables_.clear();
    rule_deletes_.clear();
    return {};
  }

  Status Commit() override {
    if (!in_tx_) return Fail(EngineFailure("no firewall transaction open"));
    std::string batch;
    for (const auto& [table, text] : rule_deletes_) {
      if (!deleted_tables_.contains(table) && !adds_.contains(table)) batch += text;
    }
    for (const std::string& table : deleted_tables_) {
      if (adds_.contains(table)) continue;
      batch += "add table inet " + table + "\ndelete table inet " + table + "\n";
    }
    for (const auto& [table, filters] : adds_) {
      Result<std::string> text = nft::RenderTable(table, dynamic_, filters);
      if (!text) return Fail(text.error());
      batch += *text;
    }
    in_tx_ = false;
    adds_.clear();
    if (batch.empty()) return {};
    if (Status st = ctx_.Run(batch); !st) return Fail(engineError(st.error()));
    return {};
  }

  void Abort() override {
    in_tx_ = false;
    adds_.clear();
    deleted_tables_.clear();
    rule_deletes_.clear();
  }

  Status AddTable(const std::string& name) override {
    if (!in_tx_) return Fail(EngineFailure("no firewall transaction open"));
    adds_[name];
    return {};
  }

  Status DeleteTable(const std::string& name) override {
    if (!in_tx_) return Fail(EngineFailure("no firewall transaction open"));
    bool pending = adds_.erase(name) > 0;
    Result<nft::Listing> l = listing();
    if (!l) return Fail(l.error());
    bool present = std::find(l->tables.begin(), l->tables.end(), name) != l->tables.end();
    if (present && deleted_tables_.insert(name).second) return {};
    if (pending) return {};
    return Fail(ErrNotFound);
  }

  Status AddFilter(const std::string& table, const Filter& filter) override {
    if (!in_tx_) return Fail(EngineFailure("no firewall transaction open"));
    auto it = adds_.find(table);
    if (it == adds_.end()) {
      return Fail(EngineFailure("firewall table " + table + " was not added in this transaction"));
    }
    it->second.push_back(filter);
    return {};
  }

  Status DeleteFilterByKey(const std::string& key) override {
    if (!in_tx_) return Fail(EngineFailure("no firewall transaction open"));
    for (auto& [table, filters] : adds_) {
      auto f = std::find_if(filters.begin(), filters.end(),
                            [&](const Filter& x) { return x.key == key; });
      if (f != filters.end()) {
        filters.erase(f);
        return {};
      }
    }
    Result<nft::Listing> l = listing();
    if (!l) return Fail(l.error());
    bool found = false;
    for (const nft::ListedRule& r : l->rules) {
      if (nft::CommentKey(r.comment) != key || deleted_tables_.contains(r.table)) continue;
      std::string text = "delete rule inet " + r.table + " " + r.chain + " handle " +
                         std::to_string(r.handle) + "\n";
      if (deleted_rules_.insert(text).second) {
        rule_deletes_.emplace_back(r.table, text);
        found = true;
      }
    }
    if (!found) return Fail(ErrNotFound);
    return {};
  }

  Result<FilterInfo> GetFilterByKey(const std::string& key) override {
    Result<std::vector<FilterInfo>> all = EnumFilters();
    if (!all) return Fail(all.error());
    for (FilterInfo& f : *all) {
      if (f.key == key) return std::move(f);
    }
    return Fail(ErrNotFound);
  }

  Result<std::vector<FilterInfo>> EnumFilters() override {
    // The text form costs the library about half the work of the JSON one. A session that owns
    // no table reads it, and the JSON decides whatever the text reader is not sure of, and every
    // failure, so that results and errors are the JSON listing's. (An owner table of this very
    // session would print as JSON and count; the text reader leaves every owner table out.)
    if (!dynamic_) {
      if (Result<std::string> text = ctx_.ListNumericText("ruleset inet"); text) {
        if (std::optional<nft::Listing> l = nft::ParseTextListing(*text)) {
          return nft::KeyedFilters(*l);
        }
      }
    }
    Result<nft::Listing> l = listing();
    if (!l) return Fail(l.error());
    return nft::KeyedFilters(*l);
  }

 private:
  // The inet ruleset, table by table. An owner table of another socket cannot be listed as JSON
  // by this library version; such a table holds no keyed filter and cannot be changed from here,
  // so it is left out.
  Result<nft::Listing> listing() {
    // The whole ruleset in one listing when it can be printed (no other socket's owner table).
    if (Result<std::string> all = ctx_.ListJSON("ruleset inet"); all) {
      if (Result<nft::Listing> l = nft::ParseListing(*all); l) return l;
    }
    Result<std::string> names = ctx_.ListText("tables inet");
    if (!names) return Fail(engineError(names.error()));
    nft::Listing all;
    for (const std::string& table : nft::TableNames(*names)) {
      std::string what = "table inet " + table;
      Result<std::string> text = ctx_.ListJSON(what);
      if (!text) return Fail(engineError(text.error()));
      Result<nft::Listing> l = nft::ParseListing(*text);
      if (!l) {
        Result<std::string> plain = ctx_.ListText(what);
        if (plain && plain->find("flags owner") != std::string::npos) continue;
        return Fail(EngineFailure(l.error().Message()));
      }
      all.tables.insert(all.tables.end(), l->tables.begin(), l->tables.end());
      all.chains.insert(all.chains.end(), l->chains.begin(), l->chains.end());
      all.rules.insert(all.rules.end(), l->rules.begin(), l->rules.end());
    }
    return all;
  }

  nftables::Context ctx_;
  bool dynamic_;
  bool in_tx_ = false;
  std::map<std::string, std::vector<Filter>> adds_;
  std::set<std::string> deleted_tables_;
  std::vector<std::pair<std::string, std::string>> rule_deletes_;
  std::set<std::string> deleted_rules_;
};

class nftEngine final : public Engine {
 public:
  Result<std::unique_ptr<Session>> Open(bool dynamic) override {
    // Without CAP_NET_ADMIN the kernel refuses every request, and the library prints each refusal
    // on standard error besides returning it: refused here, before the library is asked.
    if (!socketopt::CanMarkSockets()) {
      return Fail(EngineFailure("nftables: operation not permitted (no CAP_NET_ADMIN)"));
    }
    Result<nftables::Context> ctx = nftables::Context::Open();
    if (!ctx) return Fail(engineError(ctx.error()));
    return std::unique_ptr<Session>(std::make_unique<nftSession>(std::move(*ctx), dynamic));
  }

  Result<uint32_t> ServiceMark() override {
    if (!socketopt::CanMarkSockets()) return Fail(platform::WinErr(platform::kErrorNoSuchGroup));
    return socketopt::kServiceSocketMark;
  }
};

}  // namespace

std::unique_ptr<Engine> NewNftablesEngine() { return std::make_unique<nftEngine>(); }

}  // namespace velto::firewall
