// The config command: its words against the fake control daemon, the local fallback of its
// settings, and the API address probe against the test backend when no daemon answers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/app.h"
#include "app/app_fixture.h"
#include "base/json.h"
#include "state/language.h"
#include "support/backend_env.h"
#include "support/state_fixture.h"
#include "support/test_support.h"
#include "support/testbackend.h"

namespace velto::app {
namespace {

using Words = std::vector<std::string>;
using Log = std::vector<std::string>;
namespace api = control::api;

// LANG alone names the language, for as long as the object lives.
class LocaleEnv {
 public:
  explicit LocaleEnv(const char* lang) {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* v = getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
    setenv("LANG", lang, 1);
  }
  ~LocaleEnv() {
    for (const auto& [name, v] : saved_) {
      if (v) {
        setenv(name.c_str(), v->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ConfigCommand, WordsAgainstTheDaemon) {
  LocaleEnv locale("de_DE.UTF-8");
  const std::string de = state::NormalizeLanguage("de_DE.UTF-8").first;
  ASSERT_EQ(de, state::SystemLanguage());
  struct Case {
    const char* where;
    Words words;
    Log log;
    std::string out;  // "paths", "paths-json": the fixture's paths printed
    int code = 0;
    std::string error;
  } cases[] = {
      {"config alone is path", {}, {"GET /v1/config/path"}, "paths"},
      {"config --json", {"--json"}, {"GET /v1/config/path"}, "paths-json"},
      {"path extra --json prints text",
       {"path", "extra", "--json"},
       {"GET /v1/config/path"},
       "paths"},
      {"pa", {"pa"}, {"GET /v1/config/path"}, "paths"},
      {"import-qt is import-desktop",
       {"import-qt", "--path", "/etc/velto-desktop.ini"},
       {R"(POST /v1/config/import/qt {"path":"/etc/velto-desktop.ini"})"},
       "import"},
      {"a is ambiguous",
       {"a"},
       {},
       "",
       2,
       "ambiguous config subcommand \"a\": api-url, auto-connect"},
      {"api-url --json reset",
       {"api-url", "--json", "reset"},
       {"DELETE /v1/config/api-url"},
       "{\n  \"api_url\": \"\"\n}\n"},
      {"api-url reset --json",
       {"api-url", "reset", "--json"},
       {"DELETE /v1/config/api-url"},
       "{\n  \"api_url\": \"\"\n}\n"},
      {"api-url RESET", {"api-url", "RESET"}, {"DELETE /v1/config/api-url"}, "api_url: default\n"},
      {"api-url with two values",
       {"api-url", "a", "b"},
       {},
       "",
       2,
       "config api-url accepts at most one <url>|reset argument"},
      {"api-url shows the default", {"api-url"}, {"GET /v1/config/api-url"}, "api_url: default\n"},
      {"api-url shows JSON without validated",
       {"api-url", "--json"},
       {"GET /v1/config/api-url"},
       "{\n  \"api_url\": \"\"\n}\n"},
      {"api-url set",
       {"api-url", " https://api.velto.test "},
       {R"(POST /v1/config/api-url {"api_url":"https://api.velto.test"})"},
       "api_url: default\n"},
      {"auto-connect OFF",
       {"auto-connect", "OFF"},
       {R"(POST /v1/config/auto-connect {"auto_connect":"off"})"},
       "auto_connect: on\nreconnect: node 101\n"},
      {"auto-connect o",
       {"auto-connect", "o"},
       {},
       "",
       2,
       "ambiguous auto_connect value \"o\": off, on"},
      {"auto-connect maybe",
       {"auto-connect", "maybe"},
       {},
       "",
       2,
       "config auto-connect expects on or off"},
      {"auto-connect shows",
       {"auto-connect"},
       {"GET /v1/config/auto-connect"},
       "auto_connect: on\nreconnect: node 101\n"},
      {"tcp-fast-open empty is auto",
       {"tcp-fast-open", ""},
       {R"(POST /v1/config/tcp-fast-open {"mode":"auto"})"},
       "tcp_fast_open: on\n"},
      {"tcp-fast-open ON",
       {"tcp-fast-open", "ON"},
       {R"(POST /v1/config/tcp-fast-open {"mode":"on"})"},
       "tcp_fast_open: on\n"},
      {"tcp-fast-open maybe",
       {"tcp-fast-open", "maybe"},
       {},
       "",
       2,
       "config tcp-fast-open expects auto, on, or off"},
      {"language empty is the system's",
       {"language", ""},
       {R"(POST /v1/config/language {"source":"system","language":")" + de + "\"}"},
       "language: de\nlanguage_source: system\neffective_language: de\n"},
      {"language SYSTEM",
       {"language", "SYSTEM"},
       {R"(POST /v1/config/language {"source":"system","language":")" + de + "\"}"},
       "language: de\nlanguage_source: system\neffective_language: de\n"},
      {"language explicit is refused",
       {"language", "explicit"},
       {},
       "",
       2,
       "config language expects system or a supported language tag"},
      {"language with two values",
       {"language", "de", "fr"},
       {},
       "",
       2,
       "config language accepts at most one system|<language> argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    DaemonAppFixture f;
    f.daemon.Answer("GET", "/v1/config/path", f.paths);
    f.daemon.Answer("POST", "/v1/config/import/qt",
                    desktopimport::QTImportResult{"/etc/velto-desktop.ini", 1, 2, false});
    for (const char* m : {"GET", "DELETE", "POST"}) {
      f.daemon.Answer(m, "/v1/config/api-url", api::APIURLConfig{});
    }
    const api::AutoConnectConfig ac{
        .AutoConnect = "on", .ReconnectSource = "node", .ReconnectTarget = "node 101"};
    f.daemon.Answer("GET", "/v1/config/auto-connect", ac);
    f.daemon.Answer("POST", "/v1/config/auto-connect", ac);
    f.daemon.Answer("POST", "/v1/config/tcp-fast-open", api::TCPFastOpenConfig{"on"});
    f.daemon.Answer(
        "POST", "/v1/config/language",
        api::LanguageConfig{.Source = "system", .Language = "de", .EffectiveLanguage = "de"});
    Words words{"config"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    Status st = f.Run(words);
    EXPECT_EQ(f.daemon.Log(), c.log);
    if (c.code != 0) {
      ASSERT_FALSE(st);
      EXPECT_EQ(exitStatus(st.error()), (std::pair{c.code, c.error}));
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    StringWriter w;
    if (c.out == "paths") {
      writePathsText(w, f.paths);
    } else if (c.out == "paths-json") {
      ASSERT_TRUE(writeJSON(w, f.paths));
    } else if (c.out == "import") {
      writeQTImportText(w, "/etc/velto-desktop.ini", 1, 2, false);
    }
    EXPECT_EQ(f.Out(), w.str().empty() ? c.out : w.str());
  }
}

TEST(ConfigCommand, WithoutADaemonTheStateFileStandsIn) {
  LocaleEnv locale("de_DE.UTF-8");
  DaemonAppFixture f(TestDeps(), /*listen=*/false);
  velto::testing::StateFixture stored(f.paths);
  ASSERT_TRUE(stored.Write(
      [](state::PersistentState& st) { st.CustomAPIBaseURL = "https://old.velto.test"; }));
  struct Step {
    Words words;
    std::string out;
  } steps[] = {
      {{"api-url"}, "api_url: https://old.velto.test\n"},
      {{"api-url", "reset"}, "api_url: default\n"},
      {{"auto-connect", "on"}, "auto_connect: on\nreconnect: SMART CONNECTION\n"},
      {{"tcp-fast-open", "OFF"}, "tcp_fast_open: off\n"},
      {{"tcp-fast-open"}, "tcp_fast_open: off\n"},
      {{"language", "system"}, "language: de\nlanguage_source: system\neffective_language: de\n"},
      {{"path"}, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.words[0]);
    const size_t seen = f.Out().size();
    Words words{"config"};
    words.insert(words.end(), s.words.begin(), s.words.end());
    Status st = f.Run(words);
    ASSERT_TRUE(st) << st.error().Message();
    std::string want = s.out;
    if (want.empty()) {
      StringWriter w;
      writePathsText(w, f.paths);
      want = w.str();
    }
    EXPECT_EQ(f.Out().substr(seen), want);
  }
  auto loaded = stored.Load();
  EXPECT_EQ(loaded->CustomAPIBaseURL, "");
  EXPECT_EQ(loaded->AutoConnect.str(), "on");
  EXPECT_EQ(loaded->TCPFastOpen.str(), "off");
  EXPECT_EQ(loaded->LanguageSource.str(), "system");

  // With an authoritative service, path still shows the command line's own paths while the
  // settings fail as the daemon being unavailable.
  f.service = true;
  const size_t seen = f.Out().size();
  ASSERT_TRUE(f.Run({"config", "path"}));
  StringWriter w;
  writePathsText(w, f.paths);
  EXPECT_EQ(f.Out().substr(seen), w.str());
  Status st = f.Run({"config", "api-url"});
  ASSERT_FALSE(st);
  EXPECT_EQ(exitStatus(st.error()).first, 1);
  EXPECT_NE(exitStatus(st.error()).second.find("velto daemon unavailable"), std::string::npos);
}

class ConfigAPIURLProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = velto::testing::TestBackend::Start({.https_listeners = 1});
    ASSERT_TRUE(b) << b.error().Message();
    backend_ = std::move(*b);
    Deps deps = TestDeps();
    Doubles(deps).on.backendEnv = [this](Clock& clock) -> apiutil::BackendEnv {
      velto::testing::BackendClientEnv env(*backend_, clock);
      env.directory_disabled = true;
      return env;
    };
    f_ = std::make_unique<DaemonAppFixture>(std::move(deps), /*listen=*/false);
    stored_ = std::make_unique<velto::testing::StateFixture>(f_->paths, false);
    const std::string base = backend_->BaseURL(0);
    port_ = base.substr(base.rfind(':') + 1);
  }

  std::unique_ptr<velto::testing::TestBackend> backend_;
  std::unique_ptr<DaemonAppFixture> f_;
  std::unique_ptr<velto::testing::StateFixture> stored_;
  std::string port_;
};

TEST_F(ConfigAPIURLProbe, ABareAddressIsProbedOverHTTPSBeforeItIsStored) {
  ASSERT_TRUE(f_->Run({"config", "api-url", "127.0.0.1:" + port_}));
  const std::string url = "https://127.0.0.1:" + port_;
  EXPECT_EQ(f_->Out(), "api_url: " + url + "\n");
  auto loaded = stored_->Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->CustomAPIBaseURL, url);
  ASSERT_FALSE(loaded->DeviceID.empty());
  auto reqs = backend_->Requests("build_version");
  ASSERT_TRUE(reqs);
  ASSERT_EQ(reqs->size(), 1u);
  const velto::testing::BackendRequest& r = (*reqs)[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/api/build-version");
  EXPECT_EQ(r.Header("api-version"), "v1.0");
  EXPECT_EQ(r.Header("device-identifier"), loaded->DeviceID);
  EXPECT_NE(r.Header("User-Agent").value_or("").find("VeltoCLI/2.5.0"), std::string::npos);

  const size_t seen = f_->Out().size();
  ASSERT_TRUE(f_->Run({"config", "api-url", "--json", "127.0.0.1:" + port_}));
  EXPECT_EQ(f_->Out().substr(seen),
            "{\n  \"api_url\": \"" + url + "\",\n  \"validated\": true\n}\n");
}

TEST_F(ConfigAPIURLProbe, ARefusedProbeStoresNothing) {
  ASSERT_TRUE(backend_->SetScript(R"({"routes": {"build_version": {"status": 404}}})"));
  Status st = f_->Run({"config", "api-url", "127.0.0.1:" + port_});
  ASSERT_FALSE(st);
  auto [code, text] = exitStatus(st.error());
  EXPECT_EQ(code, 1);
  EXPECT_EQ(text,
            "velto invalid input: validate api-url https://127.0.0.1:" + port_ + ": status 404");
  EXPECT_EQ(stored_->Load()->CustomAPIBaseURL, "");
  EXPECT_EQ(f_->Out(), "");
}

}  // namespace
}  // namespace velto::app
