// A stored state for the command-line tests, written through the real Store in the test's
// folder, so its lock, atomic replace and hooks run as for the daemon (header-only):
//
//   StateFixture state(paths);                      // the sample written at once
//   state.Write([](state::PersistentState& st) {    // later changes, through Update
//     st.KillSwitch = {.Enabled = true, .Mode = "lockdown"};
//   });
//
// The sample holds a catalog with the tabs FAVORITE, FREE, VIP and SVIP, groups, subgroups and
// memberships (among them the VIP group 12 "hk" Hong Kong with nodes 101 and 102, and its
// subgroup 31 "kln" Kowloon with node 103), two imported profiles, a kill switch, a mode and
// three listeners, the last of them malformed. Later command tests extend it.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "config/config.h"
#include "state/persistent_state.h"
#include "state/store.h"

namespace velto::testing {

inline state::Catalog SampleCatalog() {
  state::Catalog c;
  c.SchemaVersion = 1;
  auto node = [](std::string id, std::string name, std::string region) {
    state::Node n;
    n.ID = std::move(id);
    n.Name = std::move(name);
    n.Region = std::move(region);
    n.Host = n.ID + ".nodes.test";
    n.Port = 443;
    n.Type = "veltosocks";
    return n;
  };
  c.Nodes = {node("101", "HK 01", "hk"),     node("102", "HK 02", "hk"),
             node("103", "Kowloon 1", "hk"), node("201", "Tokyo 1", "jp"),
             node("202", "Osaka 1", "jp"),   node("301", "Frankfurt 1", "de")};
  state::CatalogGroup kowloon{.ID = 31, .Name = "Kowloon", .Code = "kln", .NodeIDs = {"103"}};
  state::CatalogGroup hong_kong{.ID = 12,
                                .Name = "Hong Kong",
                                .Code = "hk",
                                .NodeIDs = {"101", "102"},
                                .Subgroups = {kowloon}};
  state::CatalogGroup japan{.ID = 14, .Name = "Japan", .Code = "jp", .NodeIDs = {"201", "202"}};
  state::CatalogGroup germany{.ID = 21, .Name = "Germany", .Code = "de", .NodeIDs = {"301"}};
  c.Tabs = {
      {.GroupType = "FAVORITE", .NodeIDs = {"201"}},
      {.GroupType = "FREE", .NodeIDs = {"301"}, .Groups = {germany}},
      {.GroupType = "VIP",
       .NodeIDs = {"101", "102", "103", "201", "202"},
       .Groups = {hong_kong, japan}},
      {.GroupType = "SVIP",
       .NodeIDs = {"103"},
       .Groups = {{.ID = 41, .Name = "Hong Kong Premium", .Code = "hkp", .NodeIDs = {"103"}}}},
  };
  c.LastUpdated = Time::FromUnix(1700000000);
  return c;
}

// Puts the sample's fields into st, leaving the store's own bookkeeping alone.
inline void ApplySampleState(state::PersistentState& st) {
  st.Catalog = SampleCatalog();
  st.Profiles = {
      {.ID = "p-office", .Name = "Office", .Protocol = "veltosocks", .Region = "de"},
      {.ID = "p-home", .Name = "Home WG", .Protocol = "wireguard", .Region = "jp"},
  };
  st.KillSwitch = {.Enabled = false};
  st.Mode.Transport = "veltovpn";
  st.Mode.Policy = "global";
  st.ProxyListeners = {
      {"local-socks", "socks5", "127.0.0.1:18080"},
      {"local-http", "http", "127.0.0.1:18081"},
      {"broken", "http", "no-port-here"},  // malformed: no port
  };
}

class StateFixture {
 public:
  // Writes the sample (ApplySampleState) unless `write_sample` is false.
  explicit StateFixture(config::Paths paths, bool write_sample = true)
      : store_(std::move(paths), SystemClock::Default()) {
    if (write_sample) {
      Status st = Write(ApplySampleState);
      if (!st) throw std::runtime_error("state fixture: " + st.error().Message());
    }
  }

  Status Write(const std::function<void(state::PersistentState&)>& edit) {
    Result<state::PersistentState> saved = store_.Update([&edit](state::PersistentState& st) {
      edit(st);
      return Status{};
    });
    if (!saved) return Fail(saved.error());
    return {};
  }
  Result<state::PersistentState> Load() { return store_.Load(); }
  state::Store& store() { return store_; }

 private:
  state::Store store_;
};

}  // namespace velto::testing
