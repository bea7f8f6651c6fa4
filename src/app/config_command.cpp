// The "config" command: the client's file locations, four persisted settings (the API base URL,
// start-up auto-connect, TCP Fast Open, the API language) and the import of the earlier desktop
// client's settings file. Daemon first; the state file when no daemon answers.
#include "apiutil/base_urls.h"
#include "app/app.h"
#include "app/backend_call.h"
#include "app/control_call.h"
#include "app/flags.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "state/device_id.h"
#include "state/language.h"

namespace velto::app {

namespace {

namespace api = control::api;

bool isConfigOptionWord(std::string_view w) { return !w.empty() && w.front() == '-'; }

// The setting subcommands' words: options anywhere, at most one value (a usage error of
// `too_many` otherwise).
struct settingWords {
  bool json = false;
  std::optional<std::string> value;
};
Result<settingWords> parseSettingWords(const std::vector<std::string>& words, std::string_view name,
                                       std::string_view too_many) {
  settingWords out;
  mixedWords split = splitMixedWords(words);
  FlagSet fs;
  fs.Bool("json", &out.json);
  if (Status st = fs.Parse(split.options); !st) {
    return Fail(usageError("%s: %v", name, st.error()));
  }
  split.positional.insert(split.positional.end(), fs.Args().begin(), fs.Args().end());
  if (split.positional.size() > 1) return Fail(usageError("%s", too_many));
  if (!split.positional.empty()) out.value = split.positional[0];
  return out;
}

api::AutoConnectConfig autoConnectConfigFromState(const state::PersistentState& st) {
  api::AutoConnectConfig c;
  c.AutoConnect = st.AutoConnect;
  const state::LastConnectTarget target = st.EffectiveStartupRecoveryTarget();
  c.ReconnectSource = target.Kind.str();
  c.ReconnectTarget = st.ConnectTargetDisplay(target.Kind, target.Value);
  c.ReconnectMatch = target.Match;
  return c;
}

api::LanguageConfig languageConfigFromState(state::PersistentState st) {
  state::NormalizeLanguageState(&st);
  api::LanguageConfig c;
  c.Source = st.LanguageSource;
  c.Language = st.Language;
  c.EffectiveLanguage = st.Language;
  c.SupportedLanguages = state::SupportedLanguages();
  return c;
}

std::string orNoneText(std::string_view v) {
  return unicode::TrimSpace(v).empty() ? std::string("<none>") : std::string(v);
}

std::string shownTCPFastOpen(const state::TCPFastOpenMode& mode) {
  auto [m, ok] = state::NormalizeTCPFastOpenMode(mode.str());
  return ok ? m.str() : std::string("auto");
}

template <typename T>
Status writeRecordOrLines(std::FILE* f, bool json, const T& record, const std::string& lines) {
  BlockWriter w(f);
  if (json) {
    if (Status st = writeJSON(w, record); !st) return st;
    return w.Flush();
  }
  (void)w.Write(lines);
  (void)w.Flush();
  return {};
}

}  // namespace

Result<config::Paths> App::configPath(const Context& ctx) {
  Result<config::Paths> p =
      callDaemon(*this, [&](control::client::Client& c) { return c.settings().ConfigPath(ctx); });
  // The command line's own locations stand in whether or not a service owns the daemon.
  if (!p && errors::Is(p.error(), ErrDaemonUnavailable)) return paths_;
  return p;
}

Status App::runConfigAPIURL(const Context& ctx, const std::vector<std::string>& words) {
  auto parsed = parseSettingWords(words, "config api-url",
                                  "config api-url accepts at most one <url>|reset argument");
  if (!parsed) return Fail(parsed.error());
  const std::string value = parsed->value ? unicode::TrimSpace(*parsed->value) : std::string();
  Result<api::APIURLConfig> result;
  if (!parsed->value) {
    result = daemonFirst(
        *this, [&](control::client::Client& c) { return c.settings().APIBaseURL(ctx); },
        [&]() -> Result<api::APIURLConfig> {
          auto loaded = store_->Load();
          if (!loaded) return Fail(loaded.error());
          return api::APIURLConfig{.APIURL = loaded->CustomAPIBaseURL};
        });
  } else if (unicode::EqualFold(value, "reset")) {
    result = daemonFirst(
        *this, [&](control::client::Client& c) { return c.settings().ResetAPIBaseURL(ctx); },
        [&]() -> Result<api::APIURLConfig> {
          auto saved = store_->Update([](state::PersistentState& st) {
            st.CustomAPIBaseURL.clear();
            return Status{};
          });
          if (!saved) return Fail(saved.error());
          return api::APIURLConfig{.APIURL = saved->CustomAPIBaseURL};
        });
  } else {
    result = daemonFirst(
        *this, [&](control::client::Client& c) { return c.settings().SetAPIBaseURL(ctx, value); },
        [&]() -> Result<api::APIURLConfig> {
          Result<std::string> device = state::EnsureDeviceID(store_.get());
          if (!device) return Fail(device.error());
          Result<std::string> url = runBackendCall(
              *this, ctx, false, [&](const Context& c, const apiutil::BackendEnv& env) {
                return apiutil::ValidateAPIBaseURL(c, env, value, version_, *device);
              });
          if (!url) return Fail(url.error());
          auto saved = store_->Update([&](state::PersistentState& st) {
            st.CustomAPIBaseURL = *url;
            return Status{};
          });
          if (!saved) return Fail(saved.error());
          return api::APIURLConfig{.APIURL = saved->CustomAPIBaseURL, .Validated = true};
        });
  }
  if (!result) return Fail(mapError(result.error()));
  const std::string line = unicode::TrimSpace(result->APIURL).empty()
                               ? std::string("api_url: default\n")
                               : "api_url: " + result->APIURL + "\n";
  return writeRecordOrLines(stdout_, parsed->json, *result, line);
}

Status App::runConfigAutoConnect(const Context& ctx, const std::vector<std::string>& words) {
  auto parsed = parseSettingWords(words, "config auto-connect",
                                  "config auto-connect accepts at most one on|off argument");
  if (!parsed) return Fail(parsed.error());
  Result<api::AutoConnectConfig> result;
  if (!parsed->value) {
    result = daemonFirst(
        *this, [&](control::client::Client& c) { return c.settings().AutoConnect(ctx); },
        [&]() -> Result<api::AutoConnectConfig> {
          auto loaded = store_->Load();
          if (!loaded) return Fail(loaded.error());
          return autoConnectConfigFromState(*loaded);
        });
  } else {
    auto word = resolveOnOffArgument("auto_connect value", "config auto-connect expects on or off",
                                     *parsed->value);
    if (!word) return Fail(word.error());
    const std::string v = *word;
    result = daemonFirst(
        *this, [&](control::client::Client& c) { return c.settings().SetAutoConnect(ctx, v); },
        [&]() -> Result<api::AutoConnectConfig> {
          auto saved = store_->Update([&](state::PersistentState& st) {
            st.AutoConnect = v;
            return Status{};
          });
          if (!saved) return Fail(saved.error());
          return autoConnectConfigFromState(*saved);
        });
  }
  if (!result) return Fail(mapError(result.error()));
  const std::string lines = "auto_connect: " + result->AutoConnect.str() +
                            "\nreconnect: " + orNoneText(result->ReconnectTarget) + "\n";
  return writeRecordOrLines(stdout_, parsed->json, *result, lines);
}

Status App::runConfigTCPFastOpen(const Context& ctx, const std::vector<std::string>& words) {
  auto parsed = parseSettingWords(words, "config tcp-fast-open",
                                  "config tcp-fast-open accepts at most one auto|on|off argument");
  if (!parsed) return Fail(parsed.error());
  Result<api::TCPFastOpenConfig> result;
  if (!parsed->value) {
    result = daemonFirst(
        *this, [&](control::client::Client& c) { return c.settings().TCPFastOpen(ctx); },
        [&]() -> Result<api::TCPFastOpenConfig> {
          auto loaded = store_->Load();
          if (!loaded) return Fail(loaded.error());
          return api::TCPFastOpenConfig{shownTCPFastOpen(loaded->TCPFastOpen)};
        });
  } else {
    auto [mode, ok] = state::NormalizeTCPFastOpenMode(*parsed->value);
    if (!ok) return Fail(usageError("config tcp-fast-open expects auto, on, or off"));
    const std::string m = mode.str();
    result = daemonFirst(
        *this, [&](control::client::Client& c) { return c.settings().SetTCPFastOpen(ctx, m); },
        [&]() -> Result<api::TCPFastOpenConfig> {
          auto saved = store_->Update([&](state::PersistentState& st) {
            st.TCPFastOpen = m;
            return Status{};
          });
          if (!saved) return Fail(saved.error());
          return api::TCPFastOpenConfig{shownTCPFastOpen(saved->TCPFastOpen)};
        });
  }
  if (!result) return Fail(mapError(result.error()));
  return writeRecordOrLines(stdout_, parsed->json, api::TCPFastOpenConfig{result->Mode},
                            "tcp_fast_open: " + result->Mode.str() + "\n");
}

Status App::runConfigLanguage(const Context& ctx, const std::vector<std::string>& words) {
  auto parsed = parseSettingWords(words, "config language",
                                  "config language accepts at most one system|<language> argument");
  if (!parsed) return Fail(parsed.error());
  Result<api::LanguageConfig> result;
  if (!parsed->value) {
    result = daemonFirst(
        *this, [&](control::client::Client& c) { return c.settings().Language(ctx); },
        [&]() -> Result<api::LanguageConfig> {
          auto loaded = store_->Load();
          if (!loaded) return Fail(loaded.error());
          return languageConfigFromState(*loaded);
        });
  } else {
    const std::string value = unicode::TrimSpace(*parsed->value);
    std::string source, language;
    auto [src, src_ok] = state::NormalizeLanguageSource(value);
    if (src_ok && src == "system") {
      source = "system";
      language = state::SystemLanguage();
    } else {
      auto [tag, tag_ok] = state::NormalizeLanguage(value);
      if (!tag_ok || unicode::EqualFold(value, "explicit")) {
        return Fail(usageError("config language expects system or a supported language tag"));
      }
      source = "explicit";
      language = tag;
    }
    result = daemonFirst(
        *this,
        [&](control::client::Client& c) {
          return c.settings().SetLanguageIfSource(ctx, source, language, std::string());
        },
        [&]() -> Result<api::LanguageConfig> {
          auto saved = store_->Update([&](state::PersistentState& st) {
            st.Language = language;
            st.LanguageSource = source;
            return Status{};
          });
          if (!saved) return Fail(saved.error());
          return languageConfigFromState(*saved);
        });
  }
  if (!result) return Fail(mapError(result.error()));
  const std::string lines = "language: " + orNoneText(result->Language) +
                            "\nlanguage_source: " + orNoneText(result->Source.str()) +
                            "\neffective_language: " + orNoneText(result->EffectiveLanguage) + "\n";
  return writeRecordOrLines(stdout_, parsed->json, *result, lines);
}

Result<desktopimport::QTImportResult> App::importQT(const Context& ctx, const std::string& path) {
  Result<std::string> resolved = desktopimport::ResolveQTConfigPath(path);
  if (!resolved) return Fail(resolved.error());
  const std::string p = *resolved;
  return daemonFirst(
      *this, [&](control::client::Client& c) { return c.settings().ImportQT(ctx, p); },
      [&]() -> Result<desktopimport::QTImportResult> {
        auto imported = desktopimport::ImportQT(*store_, p);
        if (!imported) return Fail(imported.error());
        return imported->Result;
      });
}

Status App::runConfig(const Context& ctx, const std::vector<std::string>& words) {
  if (hasHelpWord(words)) {
    std::vector<std::string> topic{"config"};
    if (!words.empty() && !isConfigOptionWord(words[0])) topic.push_back(words[0]);
    return runHelp(topic, invocationInteractive_);
  }
  std::string sub = "path";
  std::vector<std::string> rest = words;
  if (!words.empty() && !isConfigOptionWord(words[0])) {
    auto resolved = resolveSubcommandToken(words, "config", configSubcommandSpecs);
    if (!resolved) return Fail(usageError("%v", resolved.error()));
    sub = *resolved;
    rest.erase(rest.begin());
  }
  if (sub == "api-url") return runConfigAPIURL(ctx, rest);
  if (sub == "auto-connect") return runConfigAutoConnect(ctx, rest);
  if (sub == "tcp-fast-open") return runConfigTCPFastOpen(ctx, rest);
  if (sub == "language") return runConfigLanguage(ctx, rest);
  if (sub == "path") {
    bool json = false;
    FlagSet fs;
    fs.Bool("json", &json);
    if (Status st = fs.Parse(rest); !st) return Fail(usageError("config path: %v", st.error()));
    Result<config::Paths> p = configPath(ctx);
    if (!p) return Fail(mapError(p.error()));
    BlockWriter w(stdout_);
    if (json) {
      if (Status st = writeJSON(w, *p); !st) return st;
      return w.Flush();
    }
    writePathsText(w, *p);
    (void)w.Flush();
    return {};
  }
  if (sub == "import-desktop") {
    bool json = false;
    std::string path;
    FlagSet fs;
    fs.Bool("json", &json);
    fs.String("path", &path);
    if (Status st = fs.Parse(rest); !st) {
      return Fail(usageError("config import-desktop: %v", st.error()));
    }
    Result<desktopimport::QTImportResult> result = importQT(ctx, path);
    if (!result && path.empty() && isTTY_ && !json &&
        (errors::Is(result.error(), desktopimport::ErrDesktopConfigNotFound) ||
         errors::Is(result.error(), ErrNotFound))) {
      BlockWriter w(stdout_);
      (void)w.Write("Default desktop config not found.\n");
      (void)w.Flush();
      auto answer = promptUntilNonEmpty("Enter desktop config path: ", "Value cannot be empty.",
                                        [this] { return readLine(); });
      if (!answer) return Fail(exitError(1, answer.error()));
      result = importQT(ctx, unicode::TrimSpace(*answer));
    }
    if (!result) return Fail(mapError(result.error()));
    BlockWriter w(stdout_);
    if (json) {
      if (Status st = writeJSON(w, *result); !st) return st;
      return w.Flush();
    }
    writeQTImportText(w, result->Path, result->ImportedDomains, result->ImportedNodes,
                      result->ImportedRememberedPassword);
    (void)w.Flush();
    return {};
  }
  return Fail(usageError("unknown config subcommand %q", sub));
}

}  // namespace velto::app
