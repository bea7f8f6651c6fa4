// The split DNS settings of the control service: what each mutation stores and answers, and how it
// reaches a running runtime (the shared fake with its split reload).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "base/field_copy.h"
#include "base/format.h"
#include "error_text.h"
#include "split_show.h"
#include "support/service_fixture.h"
#include "support/test_support.h"

namespace velto::control {
namespace {

namespace fs = std::filesystem;
using testing::ServiceFixture;

// Drives the split DNS settings through the service and compares each answer, the file it leaves
// and the reloads handed to a fake engine. One service is started per test, and answers and file
// contents are turned into strings so that a single comparison covers each. The first test has no
// runtime record of its own and looks at storage only. The others install a fake engine first,
// script what its reload or status returns, and then read back what it was given.
class SplitDNSTest : public ::testing::Test {
 public:
  void SetUp() override { ASSERT_TRUE(f_.Start()); }
  splitSettings& split() { return f_.svc->split(); }
  std::string DNSFile() { return config::SplitDNSConfigFile(f_.store.Paths()); }
  // An absent file must read differently from an empty one, because a reset removes the file
  // instead of writing the defaults into it.
  std::string Stored() { return fs::exists(DNSFile()) ? testing::ReadFile(DNSFile()) : "<none>"; }
  template <typename T>
  std::string Show(const Result<T>& r) {
    // The temporary path differs between runs, so it is swapped for a fixed label before the
    // strings are compared.
    return ShowSplitResult(r, DNSFile(), "<dns>");
  }
  // A running record whose engine offers the split reload.
  std::shared_ptr<testing::fakecap::SplitReload> RunSplitRuntime() {
    std::shared_ptr<testing::FakeRuntime> engine =
        testing::MakeFakeRuntime<testing::fakecap::SplitReload>();
    // The runtime record and the fixture's own pointer must name the same object, otherwise a test
    // would script one engine while the service reloads another.
    f_.SetRuntime([&](runtimeState& r) { r.runtime = engine; });
    f_.runtime = engine;
    // The cast shares ownership, so the caller's pointer stays valid even after the runtime record
    // is replaced in the middle of a test.
    return std::dynamic_pointer_cast<testing::fakecap::SplitReload>(engine);
  }

  ServiceFixture f_;
};

TEST_F(SplitDNSTest, MutationsStoreNormalisedSettingsAndReportChanges) {
  // The steps form one sequence on a single service: each starts from the file the step before it
  // left, so moving or inserting a row changes what the later rows must expect.
  struct Step {
    std::string name;
    std::function<std::string(SplitDNSTest&)> op;
    std::string want;
    std::string stored;  // the file afterwards
  };
  const Context bg = Context::Background();
  // "changed" is judged against the stored file, not against the default. The first write of
  // "dual-explicit" therefore counts as a change although the status already showed that policy,
  // while a second "dual-auto" does not. A refused value leaves the previous content byte for
  // byte.
  const std::vector<Step> steps = {
      {"status without a file", [](SplitDNSTest& t) { return t.Show(t.split().SplitDNSStatus()); },
       R"({"path":"<dns>","config":{"policy":"dual-explicit"}})", "<none>"},
      {"the first change after no file counts as changed, even at the default",
       [&](SplitDNSTest& t) { return t.Show(t.split().SetSplitDNSPolicy(bg, "dual-explicit")); },
       R"({"path":"<dns>","config":{"policy":"dual-explicit"},"changed":true})",
       "{\n  \"policy\": \"dual-explicit\"\n}\n"},
      {"mixed case and spaces",
       [&](SplitDNSTest& t) { return t.Show(t.split().SetSplitDNSPolicy(bg, " Dual-Auto ")); },
       R"({"path":"<dns>","config":{"policy":"dual-auto"},"changed":true})",
       "{\n  \"policy\": \"dual-auto\"\n}\n"},
      {"the same policy again",
       [&](SplitDNSTest& t) { return t.Show(t.split().SetSplitDNSPolicy(bg, "dual-auto")); },
       R"({"path":"<dns>","config":{"policy":"dual-auto"},"changed":false})",
       "{\n  \"policy\": \"dual-auto\"\n}\n"},
      {"a word outside the three leaves the file",
       [&](SplitDNSTest& t) { return t.Show(t.split().SetSplitDNSPolicy(bg, "split")); },
       "error: velto invalid input: split DNS policy must be tunnel-only, dual-explicit, or "
       "dual-auto",
       "{\n  \"policy\": \"dual-auto\"\n}\n"},
      {"local servers: blanks and duplicates dropped",
       [&](SplitDNSTest& t) {
         return t.Show(t.split().SetSplitDNSLocal(bg, {"1.1.1.1", " 1.1.1.1 ", "", "[::1]:5353"}));
       },
       R"({"path":"<dns>","config":{"policy":"dual-auto","local_direct_dns":["1.1.1.1","[::1]:5353"]},"changed":true})",
       "{\n  \"policy\": \"dual-auto\",\n  \"local_direct_dns\": [\n    \"1.1.1.1\",\n    "
       "\"[::1]:5353\"\n  ]\n}\n"},
      {"port 0",
       [&](SplitDNSTest& t) { return t.Show(t.split().SetSplitDNSLocal(bg, {"1.1.1.1:0"})); },
       "error: velto invalid input: split local DNS port must not be 0",
       "{\n  \"policy\": \"dual-auto\",\n  \"local_direct_dns\": [\n    \"1.1.1.1\",\n    "
       "\"[::1]:5353\"\n  ]\n}\n"},
      {"clear", [&](SplitDNSTest& t) { return t.Show(t.split().ClearSplitDNSLocal(bg)); },
       R"({"path":"<dns>","config":{"policy":"dual-auto"},"changed":true})",
       "{\n  \"policy\": \"dual-auto\"\n}\n"},
      {"clear with nothing stored",
       [&](SplitDNSTest& t) { return t.Show(t.split().ClearSplitDNSLocal(bg)); },
       R"({"path":"<dns>","config":{"policy":"dual-auto"},"changed":false})",
       "{\n  \"policy\": \"dual-auto\"\n}\n"},
      {"fake IP off",
       [&](SplitDNSTest& t) { return t.Show(t.split().SetSplitDNSFakeIP(bg, false)); },
       R"({"path":"<dns>","config":{"policy":"dual-auto","fake_ip_enabled":false},"changed":true})",
       "{\n  \"policy\": \"dual-auto\",\n  \"fake_ip_enabled\": false\n}\n"},
      {"reset", [&](SplitDNSTest& t) { return t.Show(t.split().ResetSplitDNS(bg)); },
       R"({"path":"<dns>","config":{"policy":"dual-explicit"},"changed":true})", "<none>"},
      {"reset again", [&](SplitDNSTest& t) { return t.Show(t.split().ResetSplitDNS(bg)); },
       R"({"path":"<dns>","config":{"policy":"dual-explicit"},"changed":false})", "<none>"},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(s.op(*this), s.want) << s.name;
    // The file is compared after refused steps too, which is what shows that validation comes
    // before the write.
    EXPECT_EQ(Stored(), s.stored) << s.name;
  }
}

TEST_F(SplitDNSTest, AChangeReloadsTheRunningRuntimeAndRaisesTheRevision) {
  auto engine = RunSplitRuntime();
  engine->reload_result = {true, Error()};
  // Taken after the runtime was installed, since installing one raises the revision as well; the
  // checks below use only the difference.
  const uint64_t before = f_.svc->runtimes().runtimeRevision();
  EXPECT_EQ(
      Show(split().SetSplitDNSFakeIP(Context::Background(), false)),
      R"({"path":"<dns>","config":{"policy":"dual-explicit","fake_ip_enabled":false},"changed":true,"runtime_reloaded":true})");
  ASSERT_EQ(engine->SplitReloads().size(), 1u);
  // The engine receives the complete settings, not just the field that was changed: the policy
  // arrives filled in with its default, and Explicit is set although the caller named no policy.
  const engine::SplitDNSConfig given = engine->SplitReloads()[0];
  EXPECT_EQ(given.FakeIPEnabled, std::optional<bool>(false));
  EXPECT_TRUE(given.Explicit);
  EXPECT_EQ(given.Policy, "dual-explicit");
  EXPECT_EQ(f_.svc->runtimes().runtimeRevision(), before + 1);

  // Unchanged: no reload.
  EXPECT_TRUE(split().SetSplitDNSFakeIP(Context::Background(), false));
  // Still one entry in total: a mutation that changes nothing in the file does not reach the
  // engine.
  EXPECT_EQ(engine->SplitReloads().size(), 1u);

  // A runtime replaced while it reloads: the new one's revision is not raised for the old one.
  engine->on_reload = [&] { f_.SetRuntime(nullptr); };
  // The hook swaps the runtime while this reload is under way, and the mutation must still
  // succeed, because the file was saved.
  EXPECT_TRUE(split().SetSplitDNSPolicy(Context::Background(), "tunnel-only"));
  const uint64_t after_replace = f_.svc->runtimes().runtimeRevision();
  // One step came from the first reload and one from the replacement inside the hook. Counting the
  // finished reload of the old engine too would give before + 3.
  EXPECT_EQ(after_replace, before + 2);  // only the replacement raised it
}

TEST_F(SplitDNSTest, AFailedReloadKeepsTheSavedFile) {
  auto engine = RunSplitRuntime();
  engine->reload_result = {false, Error::New("classifier refused")};
  EXPECT_EQ(Show(split().SetSplitDNSPolicy(Context::Background(), "tunnel-only")),
            "error: split DNS config changed but runtime reload failed: classifier refused");
  // The file is saved before the reload is tried and is not rolled back when the engine refuses,
  // so the answer is an error while the new policy stays stored.
  EXPECT_EQ(Stored(), "{\n  \"policy\": \"tunnel-only\"\n}\n");
  EXPECT_EQ(Show(split().ResetSplitDNS(Context::Background())),
            "error: split DNS config reset but runtime reload failed: classifier refused");
  // The same order holds for a reset: the file is already gone when the reload fails.
  EXPECT_EQ(Stored(), "<none>");
}

TEST_F(SplitDNSTest, EffectiveComesFromTheRuntimesSplitPolicyStatus) {
  auto engine = RunSplitRuntime();
  {
    std::lock_guard lk(f_.controller->mu);
    f_.controller->status.TunnelState = "connected";
    // The padding in " dual-auto " and " dhcp " is deliberate, as the answer must show both
    // trimmed. The policy also differs from the default one under "config", so the two sections
    // cannot be mixed up unnoticed.
    f_.controller->status.SplitPolicy = engine::SplitPolicyStatus{
        .Enabled = true,
        .DNSPolicy = " dual-auto ",
        .AutoCNDefault = true,
        .LocalDNS = {"10.0.0.1"},
        .LocalDNSSource = " dhcp ",
    };
  }
  EXPECT_EQ(
      Show(split().SplitDNSStatus()),
      R"({"path":"<dns>","config":{"policy":"dual-explicit"},"effective":{"policy":"dual-auto","local_direct_dns":["10.0.0.1"],"local_dns_source":"dhcp","auto_cn_default":true}})");
  {
    std::lock_guard lk(f_.controller->mu);
    // Only the flag changes and the other fields stay filled, so it is Enabled alone that makes
    // the "effective" section disappear.
    f_.controller->status.SplitPolicy->Enabled = false;
  }
  EXPECT_EQ(Show(split().SplitDNSStatus()),
            R"({"path":"<dns>","config":{"policy":"dual-explicit"}})");
}

TEST_F(SplitDNSTest, ConcurrentMutationsKeepBothAndLeaveTheRuntimeOnTheFilesSettings) {
  auto engine = RunSplitRuntime();
  engine->reload_result = {true, Error()};
  // The two threads change different fields of one file. If both loaded it before either saved,
  // the later save would drop the other's field, and one of the two checks below would fail.
  std::thread a(
      [&] { EXPECT_TRUE(split().SetSplitDNSPolicy(Context::Background(), "dual-auto")); });
  std::thread b([&] { EXPECT_TRUE(split().SetSplitDNSLocal(Context::Background(), {"9.9.9.9"})); });
  a.join();
  b.join();
  Result<config::SplitDNSConfig> stored = config::LoadSplitDNSConfig(f_.store.Paths());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Policy, "dual-auto");
  EXPECT_EQ(stored->LocalDirectDNS, std::vector<std::string>{"9.9.9.9"});

  for (int round = 0; round < 50; ++round) {
    const std::string p = round % 2 ? "tunnel-only" : "dual-explicit";
    std::thread x([&] { (void)split().SetSplitDNSPolicy(Context::Background(), p); });
    std::thread y([&] {
      (void)split().SetSplitDNSLocal(Context::Background(), {Sprintf("10.0.0.%d", round + 1)});
    });
    x.join();
    y.join();
    Result<config::SplitDNSConfig> file = config::LoadSplitDNSConfig(f_.store.Paths());
    ASSERT_TRUE(file);
    const std::vector<engine::SplitDNSConfig> given = engine->SplitReloads();
    ASSERT_FALSE(given.empty());
    // The last settings the engine received must equal the file. Were saving and reloading not
    // ordered together, an older set could reach the engine last and stay in force there. The
    // field copy turns the engine's type into the file's so that they can be compared.
    EXPECT_EQ(fieldcopy::As<config::SplitDNSConfig>(given.back()), *file) << "round " << round;
  }
}

}  // namespace
}  // namespace velto::control
