// The replies of the four user settings (API base URL, auto-connect, TCP fast open, language), as
// the control API serialises them and the GUI reads them.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "state/language.h"
#include "state/persistent_state.h"

namespace velto::control {

struct APIURLConfig {
  std::string APIURL;
  bool Validated = false;

  static constexpr auto kFields =
      std::tuple{json::Field{"api_url", &APIURLConfig::APIURL, json::Always},
                 json::Field{"validated", &APIURLConfig::Validated, json::OmitEmpty}};
};

struct AutoConnectConfig {
  state::Toggle AutoConnect;
  std::string ReconnectSource;
  std::string ReconnectTarget;
  std::optional<state::SmartMatch> ReconnectMatch;

  using R = AutoConnectConfig;
  static constexpr auto kFields =
      std::tuple{json::Field{"auto_connect", &R::AutoConnect, json::Always},
                 json::Field{"reconnect_source", &R::ReconnectSource, json::OmitEmpty},
                 json::Field{"reconnect_target", &R::ReconnectTarget, json::OmitEmpty},
                 json::Field{"reconnect_match", &R::ReconnectMatch, json::OmitEmpty}};
};

struct TCPFastOpenConfig {
  state::TCPFastOpenMode Mode;

  static constexpr auto kFields =
      std::tuple{json::Field{"mode", &TCPFastOpenConfig::Mode, json::Always}};
};

struct LanguageConfig {
  state::LanguageSource Source;
  std::string Language;
  std::string EffectiveLanguage;
  std::vector<state::SupportedLanguage> SupportedLanguages;

  using R = LanguageConfig;
  static constexpr auto kFields =
      std::tuple{json::Field{"source", &R::Source, json::Always},
                 json::Field{"language", &R::Language, json::Always},
                 json::Field{"effective_language", &R::EffectiveLanguage, json::Always},
                 json::Field{"supported_languages", &R::SupportedLanguages, json::OmitEmpty}};
};

AutoConnectConfig autoConnectConfigFromState(const state::PersistentState& st);
LanguageConfig languageConfigFromState(const state::PersistentState& st);

}  // namespace velto::control
