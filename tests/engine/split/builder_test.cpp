// The classifier builder against rule, list and zone files in a temporary directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/clock.h"
#include "config/config.h"
#include "embeddata/embeddata.h"
#include "engine/split/builder.h"
#include "engine/split/rule_text.h"
#include "pac/service.h"
#include "split_test_helpers.h"
#include "support/test_support.h"

namespace velto::split {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The file with its folders.
void WriteFile(const fs::path& p, const std::string& data) {
  // Lets a test name a nested path such as zones/ipv4 without creating the folders first.
  fs::create_directories(p.parent_path());
  testing::WriteFile(p, data);
}

// "Builtin lan.list direct", one line per rule in decision-list order.
std::vector<std::string> RulesOf(const Classifier& c) {
  std::vector<std::string> out;
  out.push_back(std::string("Default ") + std::string(String(c.Default)));
  // Built-in rules come before custom ones, each group in its stored order. The block lists are
  // not part of this text, so the policy test checks them separately.
  for (const Rule& r : c.Builtin) {
    out.push_back("Builtin " + r.Name + " " + std::string(String(r.Action)));
  }
  for (const Rule& r : c.Custom)
    out.push_back("Custom " + r.Name + " " + std::string(String(r.Action)));
  return out;
}

// Turns the rules into one string, so that a whole decision list is compared at once and a failure
// shows all of it.
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// Rule, list and zone files in a temporary directory, and runtime settings pointing at them.
struct BuilderEnv {
  // Every path in `spec` lies under this directory, so no test that uses this environment reads an
  // installed list.
  TempDir dir;
  FakeClock clock;
  packet::VeltoVPNSpec spec;

  // Leaves a tree in which the policies "split" and "bypass-region" with "cn" can be built. Other
  // regions have no files, and the rules folder is empty, so there are no custom rules until a
  // test writes some.
  BuilderEnv() {
    spec.BuiltinListsDir = (dir / "builtin").native();
    spec.AssetsDir = (dir / "assets").native();
    spec.ZoneCacheDir = (dir / "zones").native();
    spec.CustomRulesDir = (dir / "rules").native();
    fs::create_directories(dir / "builtin");
    fs::create_directories(dir / "rules");
    WriteFile(dir / "builtin" / "gfw.list", "||google.com\n");
    WriteFile(dir / "assets" / "split" / "cn.list", "baidu.com\n");
    // One good prefix, one with host bits set, and lines to be skipped: a comment, a bad prefix
    // and a blank line.
    WriteFile(dir / "zones" / "ipv4" / "cn-aggregated.zone",
              "# cn zone\n1.0.1.0/24\n10.1.2.3/8\nnot a prefix\n\n");
    // The zone cache has an IPv6 file without one usable line, so the reader has to go on to the
    // copy under assets, written next.
    WriteFile(dir / "zones" / "ipv6" / "cn-aggregated.zone", "# nothing usable\nbad\n");
    WriteFile(dir / "assets" / "zone" / "ipv6" / "cn-aggregated.zone", "2001:250::/35\n");
  }

  // Reads the files again on each call, so a test can change a file or a setting and build once
  // more. Without `hints` the classifier gets a store of its own.
  Result<std::shared_ptr<Classifier>> Build(std::shared_ptr<RouteHintStore> hints = nullptr) {
    return veltoVPNRuntimeSplitClassifierForSpec(&spec, std::move(hints), clock);
  }
};

// Inherits the environment, so tests use `spec`, `dir` and Build() directly, and each test gets a
// new tree.
struct BuilderTest : ::testing::Test, BuilderEnv {};

TEST_F(BuilderTest, PoliciesAndProfilesGiveTheirRulesInOrder) {
  struct Case {
    std::string policy, region, local;
    packet::SplitProfileSpec profile;
    std::string want;
  };
  // This profile also checks how values are read: " Direct " counts as direct and "cn" adds its
  // two rules. "JP" has no files here and adds none.
  packet::SplitProfileSpec own;
  own.DefaultRoute = " Direct ";
  own.ProxyRegions = {"JP", "cn"};
  own.LANRouting = "proxy";
  // "protected" does not mean one thing for all policies: it removes the lan.list rule under
  // "global" and "split", but adds it as proxy under "proxy-region". Regions that are not usable,
  // such as "usa" and "c1", give no regional rules and no error.
  const std::vector<Case> cases = {
      {"global", "", "direct", {}, "Default proxy, Builtin lan.list direct"},
      {"global", "", "protected", {}, "Default proxy"},
      {"", "", "", {}, "Default proxy"},
      {"split", "", "protected", {}, "Default proxy, Builtin gfw.list proxy"},
      {" split ", "", "", {}, "Default proxy, Builtin lan.list direct, Builtin gfw.list proxy"},
      {"gfwlist", "", "", {}, "Default direct, Builtin gfw.list proxy"},
      {"proxy-region",
       "CN",
       "",
       {},
       "Default direct, Builtin cn-aggregated.zone proxy, Builtin cn.list proxy"},
      {"proxy-region",
       "CN",
       "protected",
       {},
       "Default direct, Builtin lan.list proxy, Builtin cn-aggregated.zone proxy, "
       "Builtin cn.list proxy"},
      {"bypass-region",
       "cn",
       "",
       {},
       "Default proxy, Builtin lan.list direct, Builtin cn-aggregated.zone direct, "
       "Builtin cn.list direct, Builtin gfw.list proxy"},
      {"direct-region", "usa", "protected", {}, "Default proxy, Builtin gfw.list proxy"},
      {"proxy-region", "c1", "", {}, "Default direct"},
      {"proxy-region", "jp", "", {}, "Default direct"},  // no zone file: no rule
      // The settings' own profile wins over its policy; local network unset keeps "proxy".
      {"global", "", "", own,
       "Default direct, Builtin lan.list proxy, Builtin cn-aggregated.zone proxy, "
       "Builtin cn.list proxy"},
  };
  // All four settings are set for each row, so nothing is carried over from the row before.
  for (const Case& c : cases) {
    spec.Policy = c.policy;
    spec.Region = c.region;
    spec.LocalNetwork = c.local;
    spec.SplitProfile = c.profile;
    const std::string where = "policy " + c.policy + " region " + c.region + " local " + c.local;
    Result<std::shared_ptr<Classifier>> r = Build();
    ASSERT_TRUE(r) << where << ": " << r.error().Message();
    ASSERT_NE(*r, nullptr) << where;
    EXPECT_EQ(Join(RulesOf(**r)), c.want) << where;
    // No store was passed to Build, yet one must be there.
    EXPECT_NE((*r)->Hints, nullptr) << where;
    EXPECT_TRUE((*r)->HardBlock.empty() && (*r)->SoftBlock.empty()) << where;
  }
}

TEST_F(BuilderTest, ZonePrefixesAreMaskedAndEachFamilyComesFromItsFirstUsableFile) {
  EXPECT_EQ(readVeltoVPNRegionalIPZoneLines(spec, "cn"),
            (std::vector<std::string>{"1.0.1.0/24", "10.0.0.0/8", "2001:250::/35"}));
  spec.Policy = "proxy-region";
  spec.Region = "cn";
  Result<std::shared_ptr<Classifier>> r = Build();
  ASSERT_TRUE(r);
  EXPECT_EQ(Join(RulesOf(**r)),
            "Default direct, Builtin cn-aggregated.zone proxy, Builtin cn.list proxy");
  EXPECT_EQ((*r)->ClassifyIP(IP("10.200.0.1")).Rule, "cn-aggregated.zone");
  EXPECT_EQ((*r)->ClassifyIP(IP("2001:250::1")).Rule, "cn-aggregated.zone");
  // The list holds "baidu.com", which covers its subdomains too.
  EXPECT_EQ((*r)->ClassifyDomain("www.baidu.com").Rule, "cn.list");
}

TEST_F(BuilderTest, CustomFilesAndTheirLegacyName) {
  spec.Policy = "gfwlist";
  // With no tunnel.txt, this older name is read in its place, and the rule is still called
  // custom-tunnel.
  WriteFile(dir / "rules" / "proxy.txt", "legacy.example\n");
  // A file with nothing but comments and blank lines gives no rule at all, so custom-direct is
  // missing from the list expected below.
  WriteFile(dir / "rules" / "direct.txt", "# only comments\n\n! here\n");
  // Saved by an editor with a byte-order mark and CRLF line ends: the first rule still matches.
  WriteFile(dir / "rules" / "block.txt", "\uFEFFads.example\r\n10.66.0.0/16\r\n");
  Result<std::shared_ptr<Classifier>> r = Build();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Join(RulesOf(**r)),
            "Default direct, Builtin gfw.list proxy, Custom custom-tunnel proxy, "
            "Custom custom-block block");
  EXPECT_EQ((*r)->ClassifyDomain("a.legacy.example").Rule, "custom-tunnel");
  EXPECT_EQ((*r)->ClassifyIP(IP("10.66.1.1")).Rule, "custom-block");
  EXPECT_EQ((*r)->ClassifyDomain("ads.example").Rule, "custom-block");

  // With both files only "tunnel.txt" is read.
  WriteFile(dir / "rules" / "tunnel.txt", "new.example\n");
  r = Build();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->ClassifyDomain("new.example").Rule, "custom-tunnel");
  // The two files are not merged. Once tunnel.txt exists, the domain from proxy.txt falls through
  // to the default.
  EXPECT_EQ((*r)->ClassifyDomain("legacy.example").Source, kSourceDefault);

  // Custom rules off, or no directory: none.
  spec.CustomRulesDir = " ";
  // A directory of only white space counts as none, though the rule files are still on disk.
  r = Build();
  ASSERT_TRUE(r);
  EXPECT_EQ(Join(RulesOf(**r)), "Default direct, Builtin gfw.list proxy");
}

TEST_F(BuilderTest, FailuresNameWhatFailed) {
  // `setup` spoils one thing in a new environment and may be null. `want` can hold TUNNEL or
  // DIRECT in place of a path that is known only at run time.
  struct Case {
    std::string policy;
    std::function<void(BuilderEnv&)> setup;
    std::string want;  // the message, or its beginning when it ends with "..."
  };
  // Policy names are trimmed but keep their case: " split " is accepted in the policy test, while
  // "Split" is refused here.
  const std::vector<Case> cases = {
      {"Split", nullptr, "unsupported veltovpn split policy \"Split\""},
      {"bogus", nullptr, "unsupported veltovpn split policy \"bogus\""},
      {"split", [](BuilderEnv& t) { fs::remove(t.dir / "builtin" / "gfw.list"); },
       "read split built-in rule \"gfw.list\": no candidate paths"},
      {"split",
       [](BuilderEnv& t) {
         // With both directories blank there is no place to look, and the message is the same as
         // for a file missing from both.
         fs::remove(t.dir / "builtin" / "gfw.list");
         t.spec.BuiltinListsDir = "";
         t.spec.AssetsDir = "";
       },
       "read split built-in rule \"gfw.list\": no candidate paths"},
      {"split",
       [](BuilderEnv& t) {
         // The file has to go first, as a directory cannot be created where a file stands. The
         // path then exists but cannot be read as a list, which gives a read error and not "no
         // candidate paths".
         fs::remove(t.dir / "builtin" / "gfw.list");
         fs::create_directories(t.dir / "builtin" / "gfw.list");
       },
       "read split built-in rule \"gfw.list\": ..."},
      {"bypass-region",
       [](BuilderEnv& t) {
         // The region is needed for cn.list to be read at all. Its absence is an error, whereas
         // the region "jp", with no files, builds without rules.
         t.spec.Region = "cn";
         fs::remove(t.dir / "assets" / "split" / "cn.list");
       },
       "read split built-in rule \"cn.list\": no candidate paths"},
      {"split", [](BuilderEnv& t) { fs::create_directories(t.dir / "rules" / "tunnel.txt"); },
       "read split rule file \"TUNNEL\": ..."},
      {"split",
       [](BuilderEnv& t) { WriteFile(t.dir / "rules" / "direct.txt", "a.example\n\ngeoip:cn\n"); },
       "DIRECT:3: geoip directive is not supported yet"},
      {"split",
       [](BuilderEnv& t) { WriteFile(t.dir / "builtin" / "gfw.list", "ok.example\n*.bad\n"); },
       "gfw.list:2: compile regexp: ..."},
      {"split",
       [](BuilderEnv& t) {
         // A profile with any content is used in place of the policy, so the valid policy "split"
         // does not help when the default route is missing.
         t.spec.SplitProfile.GFWList = true;  // content without a default route
       },
       "veltovpn split profile default route is required"},
  };
  for (const Case& c : cases) {
    // A new environment for each row, because the setups delete and replace files. It is used
    // instead of the fixture's own.
    BuilderEnv t;
    t.spec.Policy = c.policy;
    if (c.setup) c.setup(t);
    std::string want = c.want;
    // Replaces the first occurrence only, and leaves the text alone when the key is not in it.
    auto replace = [&](const std::string& key, const std::string& value) {
      if (size_t at = want.find(key); at != std::string::npos) want.replace(at, key.size(), value);
    };
    replace("TUNNEL", (t.dir / "rules" / "tunnel.txt").native());
    replace("DIRECT", (t.dir / "rules" / "direct.txt").native());
    Result<std::shared_ptr<Classifier>> r = t.Build();
    ASSERT_FALSE(r) << c.want;
    const std::string got = r.error().Message();
    if (want.ends_with("...")) {
      // The dots stand for a detail that comes from elsewhere. `want` still includes them, so a
      // longer `got` means at least four characters after the prefix.
      EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 3)) && got.size() > want.size())
          << got;
    } else {
      EXPECT_EQ(got, want);
    }
  }
  EXPECT_EQ(veltoVPNRuntimeSplitClassifierForSpec(nullptr, nullptr, clock).error().Message(),
            "veltovpn spec is required");
  // The last argument marks the list as optional, but a missing spec is an error all the same.
  EXPECT_EQ(readVeltoVPNBuiltinRuleLines(nullptr, "gfw.list", false).error().Message(),
            "veltovpn spec is required");
  // An optional list without a candidate gives no lines and no error.
  Result<std::vector<std::string>> lines = readVeltoVPNBuiltinRuleLines(&spec, "ads.list", false);
  ASSERT_TRUE(lines);
  EXPECT_TRUE(lines->empty());
}

TEST_F(BuilderTest, ARebuiltClassifierKeepsTheHintStoreAndTheSameRules) {
  spec.Policy = "split";
  WriteFile(dir / "rules" / "tunnel.txt", "a.example\n192.0.2.0/24\n");
  Result<std::shared_ptr<Classifier>> first = Build();
  ASSERT_TRUE(first);
  (*first)->Hints->Set(IP("198.51.100.1"), RouteAction::Direct, "x.example", Time());
  // Hands the first classifier's store to the second, so routes learned before a rebuild are still
  // known after it.
  Result<std::shared_ptr<Classifier>> second = Build((*first)->Hints);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->Hints, (*first)->Hints);
  EXPECT_EQ((*second)->ClassifyIP(IP("198.51.100.1")).Source, kSourceDNSHint);
  EXPECT_TRUE(SameRules(first->get(), second->get()));
  Result<std::shared_ptr<Classifier>> fresh = Build();
  ASSERT_TRUE(fresh);
  EXPECT_NE((*fresh)->Hints, (*first)->Hints);
  EXPECT_TRUE(SameRules(first->get(), fresh->get()));  // hint stores are not compared
  // The first classifier keeps the rules it was built with. Only the next build sees this file,
  // and its extra custom rule makes the two differ.
  WriteFile(dir / "rules" / "direct.txt", "b.example\n");
  Result<std::shared_ptr<Classifier>> more = Build();
  ASSERT_TRUE(more);
  EXPECT_FALSE(SameRules(first->get(), more->get()));
}

TEST(PackagedListsTest, EveryListCompilesAndTheInstalledTreeBuildsTheGFWRule) {
  for (std::string_view list : config::kSplitBuiltinLists) {
    // The packaged lists are read from the embedded data by the names in the configuration, so a
    // name without its data fails here.
    std::optional<std::string_view> data = embeddata::Read("split/" + std::string(list));
    ASSERT_TRUE(data) << list;
    Result<CompiledDomainList> r = CompileDomainMatcher(list, SplitRuleText(*data));
    ASSERT_TRUE(r) << list << ": " << r.error().Message();
    // A list that compiles can still be almost empty, so a lower bound of 20 entries is checked as
    // well.
    EXPECT_GE(r->Domain->EntryCount(), 20) << list;
  }
  TempDir assets;
  // Installs the packaged files first, since the build below reads from this directory.
  // BuiltinListsDir stays unset, so gfw.list has to come from the installed tree.
  ASSERT_TRUE(pac::InstallACLAssets(assets.path().native()));
  packet::VeltoVPNSpec spec;
  spec.Policy = "gfwlist";
  spec.AssetsDir = assets.path().native();
  FakeClock clock;
  Result<std::shared_ptr<Classifier>> r =
      veltoVPNRuntimeSplitClassifierForSpec(&spec, nullptr, clock);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Join(RulesOf(**r)), "Default direct, Builtin gfw.list proxy");
  EXPECT_EQ((*r)->ClassifyDomain("www.google.com").Rule, "gfw.list");
}

TEST(BuiltinListCandidatesTest, DownloadedCopyFirstAndBlankDirectoriesGiveNone) {
  // The order is the order of preference. The lists directory holds the file directly, while the
  // assets directory has it under "split".
  EXPECT_EQ(BuiltinListCandidates("/d", "/a", "cn.list"),
            (std::vector<std::string>{"/d/cn.list", "/a/split/cn.list"}));
  EXPECT_EQ(BuiltinListCandidates(" ", "/a", "cn.list"),
            std::vector<std::string>{"/a/split/cn.list"});
  // An empty string and a lone tab both count as no directory, so no path such as "/cn.list" is
  // made up from them.
  EXPECT_TRUE(BuiltinListCandidates("", "\t", "cn.list").empty());
  config::Paths p;
  p.ConfigDir = "/cfg";
  EXPECT_EQ(config::BuiltinListFile("gfw.list", p), "/cfg/split/builtin/gfw.list");
}

}  // namespace
}  // namespace velto::split
