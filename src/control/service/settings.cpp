// The four user settings (settings.h), and their parent over the service's parts.
#include "control/service/settings.h"

#include "apiutil/base_urls.h"
#include "base/format.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "control/service/backend_loop.h"
#include "control/service/service.h"
#include "defaults/defaults.h"
#include "sensitive/sensitive.h"
#include "state/device_id.h"
#include "state/store.h"

namespace velto::control {

AutoConnectConfig autoConnectConfigFromState(const state::PersistentState& st) {
  state::LastConnectTarget t = st.EffectiveStartupRecoveryTarget();
  return AutoConnectConfig{.AutoConnect = st.AutoConnect,
                           .ReconnectSource = t.Kind.str(),
                           .ReconnectTarget = st.ConnectTargetDisplay(t.Kind, t.Value),
                           .ReconnectMatch = t.Match};
}

LanguageConfig languageConfigFromState(const state::PersistentState& st) {
  state::PersistentState copy = st;
  state::NormalizeLanguageState(&copy);
  return LanguageConfig{.Source = copy.LanguageSource,
                        .Language = copy.Language,
                        .EffectiveLanguage = copy.EffectiveLanguage(),
                        .SupportedLanguages = state::SupportedLanguages()};
}

namespace {

// The refusal's text with the address redacted where it stands, then every other address in it
// (the probe's URL, the addresses dialled).
std::string redactedAPIURLRefusal(const Error& err, const std::string& base) {
  std::string text = err.Message();
  if (!base.empty()) {
    const std::string redacted = sensitive::RedactURL(base);
    for (size_t at = text.find(base); at != std::string::npos;
         at = text.find(base, at + redacted.size())) {
      text.replace(at, base.size(), redacted);
    }
  }
  return sensitive::RedactNetworkText(text);
}

}  // namespace

APIURLConfig userSettings::APIBaseURL() {
  return APIURLConfig{.APIURL = parent_.settingsState(true)->CustomAPIBaseURL, .Validated = false};
}

boost::asio::awaitable<Result<APIURLConfig>> userSettings::SetAPIBaseURL(Context ctx,
                                                                         std::string url) {
  IoPool& pool = parent_.settingsPool();
  // Blocking: the device ID's store read (and, the first time, its write).
  Result<std::string> device = co_await pool.RunBlocking(
      [this] { return state::EnsureDeviceID(&parent_.settingsStore()); });
  if (!device) co_return std::unexpected(device.error());
  const std::string base = defaults::NormalizeAPIBaseURL(url);
  Result<std::string> normalized =
      co_await parent_.validateAPIBaseURL(std::move(ctx), std::move(url), *device);
  if (!normalized) {
    // The caller gets the address back as typed; the log, read by others, does not.
    parent_.logSettings("WARN",
                        "api_url not saved: " + redactedAPIURLRefusal(normalized.error(), base));
    co_return std::unexpected(normalized.error());
  }
  // Blocking: the store's file write.
  co_return co_await pool.RunBlocking([&]() -> Result<APIURLConfig> {
    Result<state::PersistentState> st =
        parent_.settingsStore().Update([&](state::PersistentState& s) {
          s.CustomAPIBaseURL = *normalized;
          return Status();
        });
    if (!st) return std::unexpected(st.error());
    parent_.publishSettingsState(*st);
    parent_.logSettings("INFO", Sprintf("saved api_url=%s", sensitive::RedactURL(*normalized)));
    parent_.scheduleSettingsCatalogRefresh("api-url");
    return APIURLConfig{.APIURL = *normalized, .Validated = true};
  });
}

Result<APIURLConfig> userSettings::ResetAPIBaseURL() {
  Result<state::PersistentState> st = parent_.settingsStore().Update([](state::PersistentState& s) {
    s.CustomAPIBaseURL.clear();
    return Status();
  });
  if (!st) return std::unexpected(st.error());
  parent_.publishSettingsState(*st);
  parent_.logSettings("INFO", "reset api_url to default");
  return APIURLConfig{};
}

AutoConnectConfig userSettings::AutoConnect() {
  return autoConnectConfigFromState(*parent_.settingsState(true));
}

Result<AutoConnectConfig> userSettings::SetAutoConnect(std::string_view toggle) {
  // Exactly the two words: a toggle that starts connections is not guessed at.
  if (toggle != "on" && toggle != "off") {
    return std::unexpected(errors::Errorf("%w: auto-connect expects on or off", ErrInvalidInput));
  }
  const state::Toggle value{toggle};
  Result<state::PersistentState> st =
      parent_.settingsStore().Update([&](state::PersistentState& s) {
        s.AutoConnect = value;
        return Status();
      });
  if (!st) return std::unexpected(st.error());
  parent_.publishSettingsState(*st);
  if (toggle == "off") parent_.cancelAutoConnect();
  parent_.logSettings("INFO", Sprintf("saved auto_connect=%s", value.str()));
  return autoConnectConfigFromState(*st);
}

TCPFastOpenConfig userSettings::TCPFastOpen() {
  auto [mode, ok] = state::NormalizeTCPFastOpenMode(parent_.settingsState(true)->TCPFastOpen.str());
  return control::TCPFastOpenConfig{.Mode = ok ? mode : state::TCPFastOpenMode("auto")};
}

Result<TCPFastOpenConfig> userSettings::SetTCPFastOpen(std::string_view mode_in) {
  auto [mode, ok] = state::NormalizeTCPFastOpenMode(mode_in);
  if (!ok) {
    return std::unexpected(
        errors::Errorf("%w: tcp-fast-open expects auto, on, or off", ErrInvalidInput));
  }
  Result<state::PersistentState> st =
      parent_.settingsStore().Update([&](state::PersistentState& s) {
        s.TCPFastOpen = mode;
        return Status();
      });
  if (!st) return std::unexpected(st.error());
  parent_.publishSettingsState(*st);
  parent_.logSettings("INFO", Sprintf("saved tcp_fast_open=%s", mode.str()));
  return control::TCPFastOpenConfig{
      .Mode = state::NormalizeTCPFastOpenMode(st->TCPFastOpen.str()).first};
}

LanguageConfig userSettings::Language() {
  return languageConfigFromState(*parent_.settingsState(true));
}

Result<LanguageConfig> userSettings::SetLanguageIfSource(std::string_view source_in,
                                                         std::string_view language_in,
                                                         std::string_view if_source_in) {
  std::string source(source_in);
  const std::string language = unicode::TrimSpace(language_in);
  if (unicode::TrimSpace(source).empty() && !language.empty()) source = "explicit";
  auto [src, src_ok] = state::NormalizeLanguageSource(source);
  if (!src_ok) {
    return std::unexpected(
        errors::Errorf("%w: language source expects system or explicit", ErrInvalidInput));
  }
  std::string lang;
  if (!language.empty() || src == "explicit") {
    auto [tag, known] = state::NormalizeLanguage(language);
    if (!known) {
      return std::unexpected(
          errors::Errorf("%w: language expects a supported language tag", ErrInvalidInput));
    }
    lang = tag;
  } else {
    lang = state::SystemLanguage();
  }
  std::optional<state::LanguageSource> condition;
  if (!unicode::TrimSpace(if_source_in).empty()) {
    auto [cond, cond_ok] = state::NormalizeLanguageSource(if_source_in);
    if (!cond_ok) {
      return std::unexpected(
          errors::Errorf("%w: if_source expects system or explicit", ErrInvalidInput));
    }
    condition = cond;
  }

  // The condition is decided inside the update, so two clients cannot both pass it.
  bool applied = false, changed = false;
  std::string current_source;
  Result<state::PersistentState> st =
      parent_.settingsStore().Update([&](state::PersistentState& s) {
        applied = changed = false;
        state::PersistentState before = s;
        state::NormalizeLanguageState(&before);
        current_source = before.LanguageSource.str();
        if (condition && before.LanguageSource != *condition) return Status();
        s.Language = lang;
        s.LanguageSource = src;
        applied = true;
        if (src != before.LanguageSource || s.EffectiveLanguage() != before.Language) {
          s.Catalog.Stale = true;
          changed = true;
        }
        return Status();
      });
  if (!st) return std::unexpected(st.error());
  parent_.publishSettingsState(*st);
  if (applied) {
    state::PersistentState saved = *st;
    state::NormalizeLanguageState(&saved);
    parent_.logSettings("INFO", Sprintf("saved language source=%s language=%s",
                                        saved.LanguageSource.str(), saved.Language));
    if (changed) parent_.scheduleSettingsCatalogRefresh("language");
  } else {
    parent_.logSettings("INFO", Sprintf("language update skipped if_source=%s current_source=%s",
                                        condition->str(), current_source));
  }
  return languageConfigFromState(*st);
}

// ---- the parent ----

std::shared_ptr<const state::PersistentState> settingsParent::settingsState(bool sync) {
  if (sync) state_.syncFromStore();
  return state_.snapshot();
}

boost::asio::awaitable<Result<std::string>> settingsParent::validateAPIBaseURL(
    Context ctx, std::string url, std::string device_id) {
  return backend_->Await(apiutil::ValidateAPIBaseURL(std::move(ctx), *backend_env_, std::move(url),
                                                     identity_.version, std::move(device_id)));
}

void settingsParent::scheduleSettingsCatalogRefresh(std::string_view reason) {
  catalog_->Schedule(reason);
}

void settingsParent::cancelAutoConnect() { auto_connect_.Cancel(); }

}  // namespace velto::control
