// The four user settings: what each setter accepts, stores, publishes, logs and sets off, and the
// result records as the GUI reads them.
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/sentinels.h"
#include "error_text.h"
#include "sensitive/sensitive.h"
#include "state/language.h"
#include "support/backed_service_fixture.h"
#include "support/test_support.h"

namespace velto::control {
namespace {

using testing::BackedServiceFixture;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(b_.Start()); }
  Service& svc() { return b_.svc(); }
  std::string StateFile() { return testing::ReadFile(b_.f.store.Paths().StateFile); }

  BackedServiceFixture b_;
};

TEST_F(SettingsTest, EachSetterAcceptsStoresAndLogsOrRefusesWithoutStoringOrPublishing) {
  struct Case {
    std::string name;
    std::function<Status(Service&)> set;
    std::string want_error;  // empty: accepted
    std::string want_log;
    std::function<void(const state::PersistentState&)> check;
  };
  auto autoConnect = [](std::string v) {
    return [v](Service& s) -> Status {
      auto r = s.settings().SetAutoConnect(v);
      if (!r) return std::unexpected(r.error());
      EXPECT_EQ(r->AutoConnect, v);
      return {};
    };
  };
  auto fastOpen = [](std::string v, std::string want = "") {
    return [v, want](Service& s) -> Status {
      auto r = s.settings().SetTCPFastOpen(v);
      if (!r) return std::unexpected(r.error());
      EXPECT_EQ(r->Mode, want);
      return {};
    };
  };
  const std::string bad_toggle = "velto invalid input: auto-connect expects on or off";
  const std::string bad_mode = "velto invalid input: tcp-fast-open expects auto, on, or off";
  const std::vector<Case> cases = {
      {"auto-connect on", autoConnect("on"), "", "INFO saved auto_connect=on",
       [](const state::PersistentState& st) { EXPECT_EQ(st.AutoConnect, "on"); }},
      {"auto-connect off", autoConnect("off"), "", "INFO saved auto_connect=off",
       [](const state::PersistentState& st) { EXPECT_EQ(st.AutoConnect, "off"); }},
      {"auto-connect On", autoConnect("On"), bad_toggle, "", nullptr},
      {"auto-connect padded", autoConnect(" on"), bad_toggle, "", nullptr},
      {"auto-connect empty", autoConnect(""), bad_toggle, "", nullptr},
      {"fast open padded upper case", fastOpen(" ON ", "on"), "", "INFO saved tcp_fast_open=on",
       [](const state::PersistentState& st) { EXPECT_EQ(st.TCPFastOpen, "on"); }},
      {"fast open empty", fastOpen("", "auto"), "", "INFO saved tcp_fast_open=auto",
       [](const state::PersistentState& st) { EXPECT_EQ(st.TCPFastOpen, "auto"); }},
      {"fast open unknown", fastOpen("fast"), bad_mode, "", nullptr},
      {"language with a bad source",
       [](Service& s) -> Status {
         auto r = s.settings().SetLanguageIfSource("user", "de", "");
         return r ? Status() : std::unexpected(r.error());
       },
       "velto invalid input: language source expects system or explicit", "", nullptr},
      {"explicit language left empty",
       [](Service& s) -> Status {
         auto r = s.settings().SetLanguageIfSource("explicit", "  ", "");
         return r ? Status() : std::unexpected(r.error());
       },
       "velto invalid input: language expects a supported language tag", "", nullptr},
      {"unknown language",
       [](Service& s) -> Status {
         auto r = s.settings().SetLanguageIfSource("", "klingon", "");
         return r ? Status() : std::unexpected(r.error());
       },
       "velto invalid input: language expects a supported language tag", "", nullptr},
      {"bad condition",
       [](Service& s) -> Status {
         auto r = s.settings().SetLanguageIfSource("explicit", "de", "user");
         return r ? Status() : std::unexpected(r.error());
       },
       "velto invalid input: if_source expects system or explicit", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = StateFile();
    const uint64_t revision = svc().stateSnapshot()->StoreRevision;
    const size_t lines = b_.LogLines().size();
    Status st = c.set(svc());
    if (!c.want_error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want_error);
      EXPECT_TRUE(errors::Is(st.error(), ErrInvalidInput));
      EXPECT_EQ(StateFile(), file);
      EXPECT_EQ(svc().stateSnapshot()->StoreRevision, revision);
      EXPECT_EQ(b_.LogLines().size(), lines);
      continue;
    }
    ASSERT_TRUE(st) << Msg(st.error());
    EXPECT_EQ(b_.LogLines().back(), c.want_log);
    EXPECT_GT(svc().stateSnapshot()->StoreRevision, revision);
    c.check(*svc().stateSnapshot());
    Result<state::PersistentState> stored = b_.f.store.Load();
    ASSERT_TRUE(stored);
    c.check(*stored);
  }
}

TEST_F(SettingsTest, TurningAutoConnectOffCancelsAPendingStartupAttempt) {
  svc().autoConnect().Begin();
  EXPECT_EQ(svc().autoConnect().StatusWord(), "queued");
  ASSERT_TRUE(svc().settings().SetAutoConnect("on"));
  EXPECT_EQ(svc().autoConnect().StatusWord(), "queued") << "on starts and stops nothing";
  ASSERT_TRUE(svc().settings().SetAutoConnect("off"));
  EXPECT_EQ(svc().autoConnect().StatusWord(), "");
}

TEST_F(SettingsTest, APIBaseURLIsValidatedAgainstTheBackendAndItsResetSchedulesNothing) {
  const std::string url = b_.backend->BaseURL(1);
  Result<APIURLConfig> set =
      testing::AwaitOnLoop(svc().settings().SetAPIBaseURL(Context::Background(), url + "/"));
  ASSERT_TRUE(set) << Msg(set.error());
  EXPECT_EQ(set->APIURL, url);
  EXPECT_TRUE(set->Validated);
  EXPECT_EQ(b_.Requests("build_version").size(), 1u);
  EXPECT_EQ(svc().stateSnapshot()->CustomAPIBaseURL, url);
  EXPECT_EQ(svc().settings().APIBaseURL().APIURL, url);
  EXPECT_EQ(b_.CountLog("INFO saved api_url=" + sensitive::RedactURL(url)), 1);
  EXPECT_EQ(b_.CountLog("INFO catalog refresh scheduled reason=api-url"), 1);
  ASSERT_TRUE(b_.WaitForLog("INFO catalog refresh ok reason=api-url nodes=10"));

  // A URL that does not answer the build-version request is not stored.
  ASSERT_TRUE(b_.backend->SetScript(R"({"routes":{"build_version":[{"status":404}]}})"));
  Result<APIURLConfig> refused =
      testing::AwaitOnLoop(svc().settings().SetAPIBaseURL(Context::Background(), b_.backend->BaseURL(0)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(svc().stateSnapshot()->CustomAPIBaseURL, url);

  Result<APIURLConfig> reset = svc().settings().ResetAPIBaseURL();
  ASSERT_TRUE(reset) << Msg(reset.error());
  EXPECT_EQ(json::Marshal(*reset), R"({"api_url":""})");
  EXPECT_EQ(b_.LogLines().back(), "INFO reset api_url to default");
  EXPECT_EQ(svc().stateSnapshot()->CustomAPIBaseURL, "");
  EXPECT_EQ(b_.CountLog("INFO catalog refresh scheduled reason=api-url"), 1);
  EXPECT_EQ(svc().catalogRefresh().StatusWord(false, false), "fresh");
}

TEST_F(SettingsTest, LanguageRows) {
  const std::string system = state::SystemLanguage();
  // A current catalog, so a refresh shows only where a change asked for one.
  b_.f.WriteState([](state::PersistentState& st) { st.Catalog.Stale = false; });

  // Everything empty follows the system.
  Result<LanguageConfig> cfg = svc().settings().SetLanguageIfSource("", "", "");
  ASSERT_TRUE(cfg) << Msg(cfg.error());
  EXPECT_EQ(cfg->Source, "system");
  EXPECT_EQ(cfg->Language, system);
  EXPECT_EQ(cfg->SupportedLanguages.size(), 85u);
  EXPECT_EQ(b_.LogLines().back(), "INFO saved language source=system language=" + system);

  // An explicit choice: stale catalog, a refresh.
  cfg = svc().settings().SetLanguageIfSource("", "de", "");
  ASSERT_TRUE(cfg) << Msg(cfg.error());
  EXPECT_EQ(cfg->Source, "explicit");
  EXPECT_EQ(cfg->EffectiveLanguage, "de");
  EXPECT_EQ(b_.LogLines().back(), "INFO catalog refresh scheduled reason=language");
  ASSERT_TRUE(b_.WaitForLog("INFO catalog refresh ok reason=language nodes=10"));
  ASSERT_TRUE(testing::Eventually(
      [&] { return svc().catalogRefresh().StatusWord(false, false) == "fresh"; }));
  ASSERT_FALSE(svc().stateSnapshot()->Catalog.Stale);

  // The same again: the saved line, nothing marked, nothing scheduled.
  cfg = svc().settings().SetLanguageIfSource("explicit", "de", "");
  ASSERT_TRUE(cfg) << Msg(cfg.error());
  EXPECT_EQ(b_.LogLines().back(), "INFO saved language source=explicit language=de");
  EXPECT_FALSE(svc().stateSnapshot()->Catalog.Stale);
  EXPECT_EQ(b_.CountLog("INFO catalog refresh scheduled reason=language"), 1);

  // A system-language request does not overwrite the user's choice.
  cfg = svc().settings().SetLanguageIfSource("system", "", "system");
  ASSERT_TRUE(cfg) << Msg(cfg.error());
  EXPECT_EQ(b_.LogLines().back(),
            "INFO language update skipped if_source=system current_source=explicit");
  EXPECT_EQ(cfg->Source, "explicit");
  EXPECT_EQ(cfg->Language, "de");
  EXPECT_EQ(svc().settings().Language().Language, "de");
  EXPECT_EQ(svc().settings().Language().SupportedLanguages.size(), 85u);
}

TEST(SettingsRecordsTest, GoldenJSON) {
  state::PersistentState st;
  st.AutoConnect = "on";
  st.LastConnect = {
      .Kind = "smart",
      .Value = "VIP:us",
      .Match = state::SmartMatch{.Kind = "group", .Tab = "VIP", .Code = "US", .ID = 22}};
  st.Language = "zh_TW";
  st.LanguageSource = "explicit";
  AutoConnectConfig ac = autoConnectConfigFromState(st);
  LanguageConfig lang = languageConfigFromState(st);
  lang.SupportedLanguages.resize(2);
  const struct {
    std::string name, got, want;
  } cases[] = {
      {"api url validated", json::Marshal(APIURLConfig{"https://api.example.test", true}),
       R"({"api_url":"https://api.example.test","validated":true})"},
      {"api url reset", json::Marshal(APIURLConfig{}), R"({"api_url":""})"},
      {"auto-connect with a smart target", json::Marshal(ac),
       R"({"auto_connect":"on","reconnect_source":"smart","reconnect_target":"VIP:us",)"
       R"("reconnect_match":{"kind":"group","tab":"VIP","code":"US","id":22}})"},
      {"auto-connect never set", json::Marshal(AutoConnectConfig{}), R"({"auto_connect":""})"},
      {"tcp fast open", json::Marshal(TCPFastOpenConfig{"auto"}), R"({"mode":"auto"})"},
      {"language", json::Marshal(lang),
       R"({"source":"explicit","language":"zh-Hant","effective_language":"zh-Hant",)"
       R"j("supported_languages":[{"code":"ar","name":"العربية (Arabic)"},)j"
       R"j({"code":"ar-AE","name":"العربية (الإمارات) (Arabic - UAE)"}]})j"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace velto::control
