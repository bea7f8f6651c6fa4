/*
 * Runs one store against real files in temporary directories and checks both what callers get back
 * and what lies on disk. A load decodes the file, opens sealed values and fills in defaults; an
 * update changes that state through a callback, seals the protected fields and saves, with
 * optional hooks before and after the save. Several tests read or edit the raw JSON between store
 * calls, since the store itself shows only plain values. The guard tests at the end cover the
 * refusal to update when profile payloads exist but the state is missing or empty.
 */
#include "state/store.h"

#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "log/logx/logx.h"
#include "state/guard.h"
#include "state/sealing.h"
#include "store_support.h"
#include "support/test_support.h"

namespace velto::state {
namespace {

namespace fs = std::filesystem;
using testutil::StorePathsIn;
using velto::testing::ReadFile;
using velto::testing::TempDir;
using velto::testing::WriteFile;

// A sentinel that only these tests produce, so finding it in a result proves the callback's own
// error came through.
inline const Error ErrRefused = Error::Sentinel("refused by test");

// Parses the raw file without going through the store, so sealed values and absent keys are seen
// as they were written.
boost::json::object FileJSON(const fs::path& p) {
  return boost::json::parse(ReadFile(p)).as_object();
}

// Loading must not write a state file: defaults exist in memory only until the first update. The
// directory and the lock file are still created, because even a load takes the lock.
TEST(StoreTest, MissingFileLoadsDefaultsAndCreatesOnlyTheLock) {
  TempDir dir;
  Store store(StorePathsIn(dir / "cfg"), SystemClock::Default());
  Result<PersistentState> st = store.Load();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->StoreRevision, 1u);
  EXPECT_EQ(st->Mode.SystemProxy, "on");
  EXPECT_FALSE(st->Language.empty());
  EXPECT_EQ(st->ProxyListeners.size(), 2u);
  EXPECT_TRUE(fs::exists(dir / "cfg" / "state.json.lock"));
  EXPECT_FALSE(fs::exists(dir / "cfg" / "state.json"));
  // The revision moves on with each successful load, although there is still no file and nothing
  // has changed.
  EXPECT_EQ(store.Load()->StoreRevision, 2u);
}

// An empty file, an empty object and a null or empty listener list all mean that nothing was
// chosen, so each gives the two default listeners. No listeners at all cannot be expressed this
// way.
TEST(StoreTest, ContentsThatLoadLikeDefaults) {
  for (std::string content : {std::string(), std::string(R"({"proxy_listeners": []})"),
                              std::string(R"({"proxy_listeners": null})"), std::string("{}")}) {
    TempDir dir;
    WriteFile(dir / "state.json", content);
    Store store(StorePathsIn(dir.path()), SystemClock::Default());
    Result<PersistentState> st = store.Load();
    ASSERT_TRUE(st) << content;
    ASSERT_EQ(st->ProxyListeners.size(), 2u) << content;
    EXPECT_EQ(st->ProxyListeners[0].Name, "local-socks") << content;
    EXPECT_EQ(st->Mode.SystemProxy, "on") << content;
  }
}

TEST(StoreTest, UpdateWritesIndentedPrivateFile) {
  TempDir dir;
  Store store(StorePathsIn(dir.path()), SystemClock::Default());
  Result<PersistentState> st = store.Update([](PersistentState& s) -> Status {
    s.LastError = "x";
    return {};
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->StoreRevision, 1u);
  const std::string text = ReadFile(dir / "state.json");
  // The exact opening pins the two-space indent and the version as the first key.
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n")) << text.substr(0, 40);
  EXPECT_TRUE(text.ends_with("}\n"));
  struct stat sb;
  ASSERT_EQ(::stat((dir / "state.json").c_str(), &sb), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(store.Load()->LastError, "x");
}

// Covers the two places where an update can be refused before anything is written: the change
// callback and the first hook. Both work on a state that is thrown away on failure.
TEST(StoreTest, FailedCallbacksLeaveTheFileAndCounterAlone) {
  TempDir dir;
  Store store(StorePathsIn(dir.path()), SystemClock::Default());
  ASSERT_TRUE(store.Update([](PersistentState& s) -> Status {
    s.LastError = "before";
    return {};
  }));
  const std::string before = ReadFile(dir / "state.json");

  Result<PersistentState> r = store.Update([](PersistentState& s) -> Status {
    s.LastError = "lost";
    return Fail(ErrRefused);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrRefused);  // returned unchanged
  r = store.UpdateWithHooks(
      [](PersistentState& s) -> Status {
        s.LastError = "lost";
        return {};
      },
      [](const PersistentState& changed) -> Status {
        // The hook sees the changed state, while the file still holds the earlier one.
        EXPECT_EQ(changed.LastError, "lost");
        return Fail(ErrRefused);
      },
      nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrRefused);
  // Comparing the whole text also catches a rewrite that changed only formatting or sealed values.
  EXPECT_EQ(ReadFile(dir / "state.json"), before);
  // The first update took revision 1 and the two refused ones took none, so this load gets 2.
  EXPECT_EQ(store.Load()->StoreRevision, 2u);
}

// The second hook runs when the new state is already on disk, so a failure there cannot simply be
// dropped: the store has to put the previous state back and still return the hook's error.
TEST(StoreTest, FailingAfterSaveRestoresThePreviousState) {
  TempDir dir;
  Store store(StorePathsIn(dir.path()), SystemClock::Default());
  ASSERT_TRUE(store.Update([](PersistentState& s) -> Status {
    s.LastError = "old";
    return {};
  }));
  uint64_t hook_revision = 0;
  Result<PersistentState> r = store.UpdateWithHooks(
      [](PersistentState& s) -> Status {
        s.LastError = "new";
        return {};
      },
      nullptr,
      [&](const PersistentState& previous, const PersistentState& saved) -> Status {
        EXPECT_EQ(previous.LastError, "old");
        EXPECT_EQ(saved.LastError, "new");
        // Reading the file inside the hook proves that the save comes before the call.
        EXPECT_NE(ReadFile(dir / "state.json").find("\"new\""), std::string::npos);
        hook_revision = saved.StoreRevision;
        return Fail(ErrRefused);
      });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrRefused);
  EXPECT_EQ(hook_revision, 2u);
  Result<PersistentState> now = store.Load();
  EXPECT_EQ(now->LastError, "old");
  // The hook was shown revision 2 for a state that was then undone. The restored state must carry
  // a higher one, or a reader that keeps the highest revision would hold on to the undone state.
  EXPECT_GT(now->StoreRevision, hook_revision);
}

TEST(StoreTest, StoreErrorsWrapTheirCause) {
  TempDir dir;
  WriteFile(dir / "file", "");
  // A regular file stands where a parent directory is needed, so creating the directory fails
  // whatever rights the test runs with.
  Store blocked(StorePathsIn(dir / "file" / "cfg"), SystemClock::Default());
  Result<PersistentState> r = blocked.Load();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("create state directory: ")) << r.error().Message();

  WriteFile(dir / "state.json", "{\"version\": \"one\"}");
  Store store(StorePathsIn(dir.path()), SystemClock::Default());
  // Load and update are both tried on the same undecodable file, since each has to decode it
  // before doing anything else.
  for (Result<PersistentState> res :
       {store.Load(), store.Update([](PersistentState&) -> Status { return {}; })}) {
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Message().starts_with("decode state file: ")) << res.error().Message();
  }
  // The failed update must leave the bytes as they were, or data that could still be repaired by
  // hand would be lost.
  EXPECT_EQ(ReadFile(dir / "state.json"), "{\"version\": \"one\"}");

  // A state file that cannot be read is not replaced by defaults.
  TempDir dir2;
  config::Paths p = StorePathsIn(dir2.path());
  // A directory in the file's place makes the read fail for a reason other than a missing file,
  // and only a missing file may lead to defaults.
  fs::create_directories(dir2 / "state.json");
  WriteFile(dir2 / "state.json" / "keep", "");
  Store odd(p, SystemClock::Default());
  r = odd.Update([](PersistentState&) -> Status { return {}; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("read state file: ")) << r.error().Message();
}

// Follows untidy input to disk and back. Surrounding spaces are trimmed, a blank URL counts as
// unset and a blank domain is dropped, so three domains become two. The returned copy and the next
// load stay plain, while the file holds sealed text.
TEST(StoreTest, ProtectedFieldsAreSealedOnDiskAndPlainInMemory) {
  TempDir dir;
  Store store(StorePathsIn(dir.path()), SystemClock::Default());
  Result<PersistentState> saved = store.Update([](PersistentState& s) -> Status {
    s.APIBaseURL = " https://api.example.com ";
    s.CustomAPIBaseURL = "   ";
    s.LegacyCustomAPIBaseURLMigrated = true;  // the base URL is not the user's own
    s.APIDomains = {"https://d1.example.com", " ", "https://d2.example.com"};
    s.Catalog.Nodes = testutil::Nodes(3);
    s.Catalog.Nodes[1].Host.clear();
    s.AuthTokens.AccessToken = "secret-access";
    s.AuthTokens.WebAccessToken = "secret-web";
    return {};
  });
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->Catalog.Nodes[0].Host, "n0.nodes.example.net");  // the caller's copy is plain
  EXPECT_FALSE(saved->Protected);

  const std::string text = ReadFile(dir / "state.json");
  // The whole text is searched rather than the known keys, so a secret copied into some other
  // field is found as well.
  for (std::string_view secret :
       {"api.example.com", "d1.example.com", "nodes.example.net", "secret-access", "secret-web"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  boost::json::object doc = FileJSON(dir / "state.json");
  // The plain keys are left out altogether, not written as empty strings.
  EXPECT_FALSE(doc.contains("api_base_url"));
  EXPECT_FALSE(doc.contains("custom_api_base_url"));
  EXPECT_FALSE(doc.contains("api_domains"));
  const boost::json::object& prot = doc.at("protected").as_object();
  auto sealed = [](const boost::json::value& v) {
    return std::string_view(v.as_string()).starts_with("velto-seal-v1:");
  };
  EXPECT_TRUE(sealed(prot.at("api_base_url")));
  EXPECT_FALSE(prot.contains("custom_api_base_url"));
  EXPECT_EQ(prot.at("api_domains").as_array().size(), 2u);
  for (const auto& d : prot.at("api_domains").as_array()) EXPECT_TRUE(sealed(d));
  const auto& hosts = prot.at("catalog_node_hosts").as_array();
  // Hosts are matched to catalog nodes by position, so the cleared host keeps an empty entry.
  // Without it the array would have two entries and the host of node 2 would land on node 1.
  ASSERT_EQ(hosts.size(), 3u);
  EXPECT_TRUE(sealed(hosts[0]));
  EXPECT_EQ(hosts[1].as_string(), "");
  EXPECT_TRUE(sealed(prot.at("access_token")));
  EXPECT_TRUE(sealed(prot.at("web_access_token")));

  Result<PersistentState> back = store.Load();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->APIBaseURL, "https://api.example.com");
  EXPECT_EQ(back->CustomAPIBaseURL, "");
  EXPECT_EQ(back->APIDomains,
            (std::vector<std::string>{"https://d1.example.com", "https://d2.example.com"}));
  EXPECT_EQ(back->Catalog.Nodes[0].Host, "n0.nodes.example.net");
  EXPECT_EQ(back->Catalog.Nodes[1].Host, "");
  EXPECT_EQ(back->AuthTokens.AccessToken, "secret-access");
  EXPECT_EQ(back->AuthTokens.WebAccessToken, "secret-web");
  // The sealed block is dropped once its values are back in their own fields, so callers have one
  // place to look.
  EXPECT_FALSE(back->Protected);

  // Nothing to protect: no "protected" key at all.
  ASSERT_TRUE(store.Update([](PersistentState& s) -> Status {
    s.APIBaseURL.clear();
    s.APIDomains.clear();
    s.Catalog.Nodes.clear();
    s.AuthTokens = {};
    return {};
  }));
  EXPECT_FALSE(FileJSON(dir / "state.json").contains("protected"));
}

// Sealed with the default seal label by an independent implementation: if this stops opening,
// every state file written so far would lose its sealed fields on the next load.
TEST(StoreTest, GoldenSealedFixtureOpens) {
  TempDir dir;
  // The fixture is copied because a load creates a lock file beside the state file, which would
  // otherwise appear in the source tree.
  fs::copy_file(velto::testing::SourceDir() / "tests/state/testdata/sealed_state.json",
                dir / "state.json");
  Store store(StorePathsIn(dir.path()), SystemClock::Default());
  Result<PersistentState> st = store.Load();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->APIBaseURL, "https://api.golden.example");
  EXPECT_EQ(st->CustomAPIBaseURL, "https://custom.golden.example");
  EXPECT_EQ(st->APIDomains,
            (std::vector<std::string>{"https://d1.golden.example", "https://d2.golden.example"}));
  ASSERT_EQ(st->Catalog.Nodes.size(), 2u);  // the third sealed host has no node
  EXPECT_EQ(st->Catalog.Nodes[0].Host, "a.nodes.golden.example");
  EXPECT_EQ(st->Catalog.Nodes[1].Host, "b.nodes.golden.example");
  EXPECT_EQ(st->AuthTokens.AccessToken, "golden-access-token");
  EXPECT_EQ(st->AuthTokens.WebAccessToken, "golden-web-token");
}

TEST(StoreTest, UnopenableSealedValuesAreDroppedAndLogged) {
  TempDir dir;
  Store store(StorePathsIn(dir.path()), SystemClock::Default());
  ASSERT_TRUE(store.Update([](PersistentState& s) -> Status {
    s.APIBaseURL = "https://api.example.com";
    // Marks the legacy step as done, so the load does not fill the custom URL from the base URL
    // and hide the dropped value.
    s.LegacyCustomAPIBaseURLMigrated = true;
    s.APIDomains = {"https://d1.example.com"};
    return {};
  }));
  // The sealed API base URL moved to the custom field: its label no longer matches.
  boost::json::object doc = FileJSON(dir / "state.json");
  boost::json::object& prot = doc["protected"].as_object();
  prot["custom_api_base_url"] = prot["api_base_url"];
  // The prefix is right but the body is too short to be a sealed value, which gives a different
  // error from a seal that fails to open.
  prot["api_domains"].as_array().push_back(boost::json::string("velto-seal-v1:AAAA"));
  WriteFile(dir / "state.json", boost::json::serialize(doc));

  std::vector<std::string> lines;
  logx::Output old = logx::SetOutput([&](std::string_view l) { lines.emplace_back(l); });
  Result<PersistentState> st = store.Load();
  // Restored before the first assertion: the function captures a local vector, and a failed ASSERT
  // leaves the test at once.
  logx::SetOutput(old);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->APIBaseURL, "https://api.example.com");
  EXPECT_EQ(st->CustomAPIBaseURL, "");
  EXPECT_TRUE(st->APIDomains.empty());  // one bad entry loses the list
  // One line for each dropped field and none for the base URL, which still opens under its own
  // label.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("velto state protected field ignored: field=custom_api_base_url "
                          "error=open sealed value: "),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("field=api_domains error=sealed value is truncated"), std::string::npos)
      << lines[1];
}

// Old files lack newer fields, which are worked out from what they do hold. A base URL becomes the
// custom one only if it is the user's own: the built-in address and a host already in api_domains
// do not count, even when written without a scheme. An enabled kill switch gives a protected local
// network unless allow_lan is set.
TEST(StoreTest, LegacyFilesAreBroughtUpToDate) {
  struct Case {
    std::string file;
    std::function<void(const PersistentState&)> check;
  };
  const std::vector<Case> cases = {
      {R"({"api_base_url": "https://api.velto.example/"})",
       [](const PersistentState& s) {
         EXPECT_EQ(s.CustomAPIBaseURL, "");
         EXPECT_TRUE(s.LegacyCustomAPIBaseURLMigrated);
       }},
      {R"({"api_base_url": "mine.example.org", "api_domains": ["https://mine.example.org"]})",
       [](const PersistentState& s) { EXPECT_EQ(s.CustomAPIBaseURL, ""); }},
      {R"({"api_base_url": "https://mine.example.org"})",
       [](const PersistentState& s) {
         EXPECT_EQ(s.CustomAPIBaseURL, "https://mine.example.org");
         EXPECT_EQ(s.APIBaseURL, "https://mine.example.org");  // plain in the file: kept
         EXPECT_TRUE(s.LegacyCustomAPIBaseURLMigrated);
       }},
      {R"({"mode": {"system_proxy": " LOCK-ON "}})",
       [](const PersistentState& s) { EXPECT_EQ(s.Mode.SystemProxy, "lock"); }},
      {R"({"mode": {"system_proxy": "off"}})",
       [](const PersistentState& s) { EXPECT_EQ(s.Mode.SystemProxy, "off"); }},
      {R"({"kill_switch": {"enabled": true}})",
       [](const PersistentState& s) { EXPECT_EQ(s.Mode.LocalNetwork, "protected"); }},
      {R"({"kill_switch": {"enabled": true, "allow_lan": true}})",
       [](const PersistentState& s) { EXPECT_EQ(s.Mode.LocalNetwork, ""); }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "state.json", c.file);
    Store store(StorePathsIn(dir.path()), SystemClock::Default());
    // The callback changes nothing, yet the update still saves, so the worked-out fields reach the
    // disk.
    Result<PersistentState> st = store.Update([](PersistentState&) -> Status { return {}; });
    ASSERT_TRUE(st) << c.file;
    // The checks run inside lambdas, so without this trace a failure would not say which file
    // caused it.
    SCOPED_TRACE(c.file);
    c.check(*st);
    c.check(*store.Load());  // saved, and stable on the next load
  }
  // The plain legacy value is sealed by that first save.
  TempDir dir;
  WriteFile(dir / "state.json", R"({"api_base_url": "https://mine.example.org"})");
  Store store(StorePathsIn(dir.path()), SystemClock::Default());
  ASSERT_TRUE(store.Update([](PersistentState&) -> Status { return {}; }));
  EXPECT_EQ(ReadFile(dir / "state.json").find("mine.example.org"), std::string::npos);
}

// The number is either 16 lower-case hex digits or, in these examples, 19 decimal ones. A leading
// dot, a repeated name and a .tmp- ending with something after it are accepted too, since
// leftovers of an unfinished write are still payloads. Fifteen digits, capitals or another ending
// are not.
TEST(GuardTest, PayloadFileNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"profile-0123456789abcdef.profile", true},
      {".profile-0123456789abcdef.profile", true},
      {"profile-1234567890123456789.profile", true},
      {"profile-0123456789abcdef.profile-1234567890123456789.profile", true},
      {"profile-0123456789abcdef.profile.tmp-42", true},
      {".profile-0123456789abcdef.profile.tmp-42", true},
      {"profile-0123456789ABCDEF.profile", false},
      {"profile-0123456789abcde.profile", false},
      {"profile-0123456789abcdef.profile.tmp-", false},
      {"profile-0123456789abcdef.profile.bak", false},
      {"notes.txt", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(IsProfilePayloadFileName(name), want) << name;
}

TEST(GuardTest, EmptyStateWithPayloadsStopsEveryUpdate) {
  TempDir dir;
  config::Paths p = StorePathsIn(dir.path());
  // An empty state file is treated like a missing one: it names no profiles, so saving over it
  // would leave the payloads without an owner.
  WriteFile(dir / "state.json", "");
  fs::create_directories(p.ProfilesDir);
  EXPECT_TRUE(guardMissingProfileState(p));  // empty directory
  fs::create_directories(fs::path(p.ProfilesDir) / "profile-0123456789abcdef.profile.d");
  WriteFile(fs::path(p.ProfilesDir) / "notes.txt", "");
  EXPECT_TRUE(guardMissingProfileState(p));  // a directory and another file do not count

  WriteFile(fs::path(p.ProfilesDir) / "profile-0123456789abcdef.profile.tmp-42", "x");
  Store store(p, SystemClock::Default());
  // Repeated to show that a refusal leaves nothing behind, such as a file of defaults, that would
  // let the next attempt through.
  for (int i = 0; i < 3; ++i) {
    Result<PersistentState> r = store.Update([](PersistentState& s) -> Status {
      s.LastError = "must not land";
      return {};
    });
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrProfilePayloadsWithoutState));
  }
  EXPECT_EQ(ReadFile(dir / "state.json"), "");
  EXPECT_TRUE(store.Load());  // reading is still allowed
  fs::remove(dir / "state.json");
  EXPECT_TRUE(errors::Is(guardMissingProfileState(p).error(), ErrProfilePayloadsWithoutState));

  // A profiles "directory" that cannot be listed counts as holding payloads.
  p.ProfilesDir = (dir / "state.json.lock").string();
  // The path now names the lock file left by the store, so it exists but cannot be listed. The
  // guard refuses, since it cannot rule out payloads there.
  Status s = guardMissingProfileState(p);
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), ErrProfilePayloadsWithoutState));
  EXPECT_NE(s.error().Message().find("\nopen "), std::string::npos) << s.error().Message();
}

}  // namespace
}  // namespace velto::state
