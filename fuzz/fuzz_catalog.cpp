// Parses arbitrary bytes as the backend's catalog payload; whatever parses must satisfy the
// catalog's invariants, survive the display order and lookups, and read back from its own JSON.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_set>

#include "base/json.h"
#include "catalogpayload/catalogpayload.h"
#include "state/state.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto catalog = catalogpayload::ParseCatalogJSON(payload);
  if (!catalog) return 0;

  std::unordered_set<std::string> ids;
  for (const state::Node& n : catalog->Nodes) {
    if (n.ID.empty() || !ids.insert(n.ID).second) std::abort();  // unique and non-empty
    if (n.SignalLevel && (*n.SignalLevel < 0 || *n.SignalLevel > 100)) std::abort();
  }
  for (const state::CatalogTab& t : catalog->Tabs) {
    for (const std::string& id : t.NodeIDs) {
      if (id.empty() || !ids.contains(id)) std::abort();  // every listed node is in the list
    }
  }

  state::PersistentState st;
  st.Catalog = *catalog;
  (void)state::normalizeCatalogTabsForDisplay(st.Catalog.Tabs, st.Catalog.Nodes);
  (void)st.FavoriteGroups();
  std::string probe(payload.substr(0, 64));
  (void)st.LookupSmartConnectGroup(probe);
  (void)st.CatalogGroupForNodeID(probe);
  if (!st.Catalog.Nodes.empty()) {
    (void)st.ConnectTargetDisplay("node", st.Catalog.Nodes.front().Name);
  }

  std::string text = json::Marshal(*catalog);
  state::Catalog back;
  if (!json::Unmarshal(text, back) || json::Marshal(back) != text) std::abort();
  return 0;
}
