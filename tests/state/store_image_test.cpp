// The store's memory of the file: what a change keeps of the sealed texts, and that loads give
// what a store that remembers nothing reads from the same file.
#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "state/store.h"
#include "store_support.h"
#include "support/test_support.h"

namespace velto::state {
namespace {

namespace fs = std::filesystem;
using velto::testing::StorePathsIn;
using velto::testing::ReadFile;
using velto::testing::TempDir;

// Every sealed text of the file by its place under "protected": "access_token",
// "catalog_node_hosts/7", ...
std::map<std::string, std::string> SealedTexts(const fs::path& file) {
  std::map<std::string, std::string> out;
  boost::json::value doc = boost::json::parse(ReadFile(file));
  const boost::json::object* prot = doc.as_object().if_contains("protected")
                                        ? &doc.as_object().at("protected").as_object()
                                        : nullptr;
  // A file without a "protected" object gives an empty map, not a failure.
  if (prot == nullptr) return out;
  for (const auto& [key, v] : *prot) {
    // Lists get one entry per element, so a change to a single host or domain shows up under its
    // own index. Values that are neither strings nor lists are skipped.
    if (v.is_string()) {
      out[std::string(key)] = std::string(v.as_string());
    } else if (v.is_array()) {
      for (size_t i = 0; i < v.as_array().size(); ++i) {
        out[std::string(key) + "/" + std::to_string(i)] = std::string(v.as_array()[i].as_string());
      }
    }
  }
  return out;
}

// The state as a store that remembers nothing loads it.
std::string FreshLoad(const config::Paths& paths) {
  // A new Store on each call has nothing remembered from earlier loads. An error comes back as
  // text, so a failed load shows up as a readable mismatch in the comparison.
  Store fresh(paths, SystemClock::Default());
  Result<PersistentState> st = fresh.Load();
  return st ? json::Marshal(*st) : "error: " + st.error().Message();
}

// Fills single values and lists that end up sealed. Node 5 has an empty host, so the lists include
// a blank entry, and there are two API domains so that one can change while the other must stay.
Status Seed(PersistentState& s) {
  s.LegacyCustomAPIBaseURLMigrated = true;
  s.APIBaseURL = "https://api.example.com";
  s.CustomAPIBaseURL = "https://custom.example.com";
  s.APIDomains = {"https://d1.example.com", "https://d2.example.com"};
  s.Catalog.Nodes = testutil::Nodes(40);
  s.Catalog.Nodes[5].Host.clear();
  s.AuthTokens.AccessToken = "secret-access";
  s.AuthTokens.WebAccessToken = "secret-web";
  return {};
}

// The cases run in order on one store and one file, and each starts from the state the previous
// one left. Reordering them changes what they test: the small change after the clamped latency
// matters only because the oversized value was written just before it.
TEST(StoreImageTest, ChangesKeepTheSealedTextsOfUnchangedValues) {
  struct Case {
    std::string where;
    std::function<void(PersistentState&)> change;
    std::set<std::string> resealed;  // places whose text must change; every other one stays
  };
  // An empty set means that every sealed text from before the change must survive it unaltered,
  // even when other parts of the catalog are written again.
  const std::vector<Case> cases = {
      {"a small field", [](PersistentState& s) { ++s.Update.CurrentVersionNum; }, {}},
      {"no change at all", [](PersistentState&) {}, {}},
      {"another small field", [](PersistentState& s) { s.LastError = "x"; }, {}},
      {"a node's latency (the catalog is written anew)",
       [](PersistentState& s) { s.Catalog.Nodes[3].PingMs = 12; },
       {}},
      {"a latency the catalog clamps when read",
       [](PersistentState& s) { s.Catalog.Nodes[4].PingMs = kMaxPingMS + 5; },
       {}},
      {"a small field after the clamped one", [](PersistentState& s) { s.LastError = "y"; }, {}},
      {"one node host",
       [](PersistentState& s) { s.Catalog.Nodes[7].Host = "other.nodes.example.net"; },
       {"catalog_node_hosts/7"}},
      {"a node appended",
       [](PersistentState& s) { s.Catalog.Nodes.push_back(testutil::Nodes(41)[40]); },
       {}},
      {"the access token",
       [](PersistentState& s) { s.AuthTokens.AccessToken = "fresh"; },
       {"access_token"}},
      {"one API domain",
       [](PersistentState& s) { s.APIDomains[1] = "https://d3.example.com"; },
       {"api_domains/1"}},
      {"the base URL",
       [](PersistentState& s) { s.APIBaseURL = "https://api2.example.com"; },
       {"api_base_url"}},
  };

  TempDir dir;
  const config::Paths paths = StorePathsIn(dir.path());
  const fs::path file = paths.StateFile;
  Store store(paths, SystemClock::Default());
  ASSERT_TRUE(store.Update(Seed));
  for (const Case& c : cases) {
    const std::map<std::string, std::string> before = SealedTexts(file);
    Result<PersistentState> updated = store.Update([&](PersistentState& s) -> Status {
      c.change(s);
      return {};
    });
    ASSERT_TRUE(updated) << c.where << ": " << updated.error().Message();
    const std::map<std::string, std::string> after = SealedTexts(file);
    // Goes through the places that existed before the change. A lost place fails the contains
    // check, while a new one, such as the host of the appended node 40, is not compared, so that
    // case only requires the 40 older hosts to keep their texts.
    for (const auto& [place, text] : before) {
      ASSERT_TRUE(after.contains(place)) << c.where << ": " << place;
      if (c.resealed.contains(place)) {
        EXPECT_NE(after.at(place), text) << c.where << ": " << place;
      } else {
        EXPECT_EQ(after.at(place), text) << c.where << ": " << place;
      }
    }
    // The file keeps its exact layout where the catalog's text was copied in...
    const std::string text = ReadFile(file);
    // Parsing and indenting the file again must give the same bytes. Copied text with the wrong
    // indentation would still be valid JSON, and only this comparison would notice it.
    EXPECT_EQ(text, json::MarshalIndent(boost::json::parse(text), "", "  ") + "\n") << c.where;
    // ...and this store loads what a store that remembers nothing reads from it.
    Result<PersistentState> loaded = store.Load();
    ASSERT_TRUE(loaded) << c.where;
    // Compares the complete state, so a remembered value that differs from what the file says
    // fails here, including the latency that reading clamps.
    EXPECT_EQ(json::Marshal(*loaded), FreshLoad(paths)) << c.where;
  }
  Result<PersistentState> last = store.Load();
  ASSERT_TRUE(last);
  // The change wrote kMaxPingMS + 5 and the load gives kMaxPingMS, so the limit was applied and
  // the later updates kept it.
  EXPECT_EQ(last->Catalog.Nodes[4].PingMs, kMaxPingMS);
  EXPECT_EQ(last->Catalog.Nodes[7].Host, "other.nodes.example.net");
  EXPECT_EQ(last->Catalog.Nodes[40].Host, "n40.nodes.example.net");
  EXPECT_EQ(last->APIDomains[1], "https://d3.example.com");
}

// A file another store (or process) replaced is read anew, and its sealed texts are kept from
// then on.
TEST(StoreImageTest, AnotherWritersChangesAreReadAndKept) {
  TempDir dir;
  const config::Paths paths = StorePathsIn(dir.path());
  // Both stores use the same paths, but each has its own memory of the file, so they stand in for
  // two processes.
  Store mine(paths, SystemClock::Default()), theirs(paths, SystemClock::Default());
  ASSERT_TRUE(mine.Update(Seed));
  // Loading first makes sure that this store remembers the file as it was before the other one
  // writes; otherwise the next load would have nothing outdated to get wrong.
  ASSERT_TRUE(mine.Load());
  ASSERT_TRUE(theirs.Update([](PersistentState& s) -> Status {
    s.Catalog.Nodes[1].Host = "moved.nodes.example.net";
    s.AuthTokens.AccessToken = "theirs";
    s.LastError = "from them";
    return {};
  }));
  // Answering from memory would give the old host and token here, so the load has to notice that
  // the file was replaced.
  Result<PersistentState> seen = mine.Load();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Catalog.Nodes[1].Host, "moved.nodes.example.net");
  EXPECT_EQ(seen->AuthTokens.AccessToken, "theirs");
  EXPECT_EQ(seen->LastError, "from them");

  // Taken after the other store's write, so the map holds texts that this store did not seal
  // itself.
  const std::map<std::string, std::string> before = SealedTexts(paths.StateFile);
  ASSERT_TRUE(mine.Update([](PersistentState& s) -> Status {
    s.LastError.clear();
    return {};
  }));
  // Only LastError changed, so the whole map must be equal: no text sealed again, no place added
  // and none lost. This covers the host and token that came from the other store.
  EXPECT_EQ(SealedTexts(paths.StateFile), before);
  EXPECT_EQ(json::Marshal(*mine.Load()), FreshLoad(paths));
}

}  // namespace
}  // namespace velto::state
