// The request and reply records that belong to the control API itself: the daemon decodes the
// request records, the client encodes them, and the GUI writes and reads the same keys. The
// state records most routes return (DaemonStatus, ModeState, Profile, ...) are the store's own.
//
// Omission: "omit when empty" keys leave out "", false, 0, an empty list or map and an absent
// optional; a nested record held by value is always written unless it is marked OmitZero, which
// leaves it out when every field is empty. A record that embeds another has the embedded keys at
// its own level, first, so the derived records below declare the base's fields first.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "config/split_dns.h"
#include "privileged/records.h"
#include "state/language.h"
#include "state/mode.h"
#include "state/persistent_state.h"

namespace velto::control::api {

// ---- requests ----

struct connectRequest {
  std::string ConfigPath;
  std::string Profile;
  std::string Node;
  std::string Selector;
  std::string Group;
  bool Smart = false;
  std::string Type;

  using R = connectRequest;
  static constexpr auto kFields =
      std::tuple{json::Field{"config_path", &R::ConfigPath, json::OmitEmpty},
                 json::Field{"profile", &R::Profile, json::OmitEmpty},
                 json::Field{"node", &R::Node, json::OmitEmpty},
                 json::Field{"selector", &R::Selector, json::OmitEmpty},
                 json::Field{"group", &R::Group, json::OmitEmpty},
                 json::Field{"smart", &R::Smart, json::OmitEmpty},
                 json::Field{"type", &R::Type, json::OmitEmpty}};
};

// Carries a password: never logged or traced.
struct loginRequest {
  std::string Username;
  std::string Password;
  bool RememberMe = false;

  using R = loginRequest;
  static constexpr auto kFields =
      std::tuple{json::Field{"username", &R::Username, json::Always},
                 json::Field{"password", &R::Password, json::Always},
                 json::Field{"remember_me", &R::RememberMe, json::Always}};
};

struct nodeGroupRequest {
  std::string Group;
  static constexpr auto kFields =
      std::tuple{json::Field{"group", &nodeGroupRequest::Group, json::Always}};
};

struct nodeSelectionRequest {
  std::string Node;
  static constexpr auto kFields =
      std::tuple{json::Field{"node", &nodeSelectionRequest::Node, json::Always}};
};

struct nodeFavoriteRequest {
  std::string Node;
  bool Favorite = false;
  std::string ExpectedUserNumber;

  using R = nodeFavoriteRequest;
  static constexpr auto kFields =
      std::tuple{json::Field{"node", &R::Node, json::Always},
                 json::Field{"favorite", &R::Favorite, json::Always},
                 json::Field{"expected_user_number", &R::ExpectedUserNumber, json::OmitEmpty}};
};

struct profileRequest {
  std::string Profile;
  std::string ProfileID;
  std::string Path;

  using R = profileRequest;
  static constexpr auto kFields =
      std::tuple{json::Field{"profile", &R::Profile, json::OmitEmpty},
                 json::Field{"profile_id", &R::ProfileID, json::OmitEmpty},
                 json::Field{"path", &R::Path, json::OmitEmpty}};
};

struct profileMetadataRequest {
  std::string Name;
  std::string Region;
  std::vector<std::string> Tags;

  using R = profileMetadataRequest;
  static constexpr auto kFields = std::tuple{json::Field{"name", &R::Name, json::Always},
                                             json::Field{"region", &R::Region, json::OmitEmpty},
                                             json::Field{"tags", &R::Tags, json::OmitEmpty}};
};

struct profileContentRequest : profileMetadataRequest {
  std::string Content;

  using R = profileContentRequest;
  static constexpr auto kFields =
      std::tuple{json::Field<R, std::string>{"name", &R::Name, json::Always},
                 json::Field<R, std::string>{"region", &R::Region, json::OmitEmpty},
                 json::Field<R, std::vector<std::string>>{"tags", &R::Tags, json::OmitEmpty},
                 json::Field<R, std::string>{"content", &R::Content, json::Always}};
};

struct profileUpdateMetadataRequest : profileMetadataRequest {
  std::string Profile;
  // Absent and empty differ: an empty text is sent and compared as such.
  std::optional<std::string> MetadataVersion;

  using R = profileUpdateMetadataRequest;
  static constexpr auto kFields =
      std::tuple{json::Field<R, std::string>{"name", &R::Name, json::Always},
                 json::Field<R, std::string>{"region", &R::Region, json::OmitEmpty},
                 json::Field<R, std::vector<std::string>>{"tags", &R::Tags, json::OmitEmpty},
                 json::Field<R, std::string>{"profile", &R::Profile, json::Always},
                 json::Field<R, std::optional<std::string>>{"metadata_version", &R::MetadataVersion,
                                                            json::OmitEmpty}};
};

struct profileUpdateContentRequest : profileUpdateMetadataRequest {
  std::string Content;
  std::string Revision;

  using R = profileUpdateContentRequest;
  static constexpr auto kFields =
      std::tuple{json::Field<R, std::string>{"name", &R::Name, json::Always},
                 json::Field<R, std::string>{"region", &R::Region, json::OmitEmpty},
                 json::Field<R, std::vector<std::string>>{"tags", &R::Tags, json::OmitEmpty},
                 json::Field<R, std::string>{"profile", &R::Profile, json::Always},
                 json::Field<R, std::optional<std::string>>{"metadata_version", &R::MetadataVersion,
                                                            json::OmitEmpty},
                 json::Field<R, std::string>{"content", &R::Content, json::Always},
                 json::Field<R, std::string>{"revision", &R::Revision, json::Always}};
};

struct modeRequest {
  std::string Transport;
  std::string Policy;
  std::string Region;
  state::SplitProfileState SplitProfile;
  state::ProxySplitProfileState ProxySplitProfile;

  using R = modeRequest;
  static constexpr auto kFields =
      std::tuple{json::Field{"transport", &R::Transport, json::OmitEmpty},
                 json::Field{"policy", &R::Policy, json::OmitEmpty},
                 json::Field{"region", &R::Region, json::OmitEmpty},
                 json::Field{"split_profile", &R::SplitProfile, json::OmitZero},
                 json::Field{"proxy_split_profile", &R::ProxySplitProfile, json::OmitZero}};
};

struct proxyToggleRequest {
  std::string Value;
  static constexpr auto kFields =
      std::tuple{json::Field{"value", &proxyToggleRequest::Value, json::OmitEmpty}};
};

struct proxyListenersRequest {
  std::vector<state::Listener> ProxyListeners;
  static constexpr auto kFields = std::tuple{
      json::Field{"proxy_listeners", &proxyListenersRequest::ProxyListeners, json::Always}};
};

struct proxyRepairRequest {
  bool Force = false;
  static constexpr auto kFields =
      std::tuple{json::Field{"force", &proxyRepairRequest::Force, json::OmitEmpty}};
};

struct killSwitchRequest {
  bool Enabled = false;
  static constexpr auto kFields =
      std::tuple{json::Field{"enabled", &killSwitchRequest::Enabled, json::Always}};
};

struct killSwitchModeRequest {
  std::string Mode;  // "off", "on" or "lockdown"
  static constexpr auto kFields =
      std::tuple{json::Field{"mode", &killSwitchModeRequest::Mode, json::Always}};
};

struct splitRuleRequest {
  std::string Kind;
  std::string Pattern;
  std::string Content;

  using R = splitRuleRequest;
  static constexpr auto kFields = std::tuple{json::Field{"kind", &R::Kind, json::OmitEmpty},
                                             json::Field{"pattern", &R::Pattern, json::OmitEmpty},
                                             json::Field{"content", &R::Content, json::OmitEmpty}};
};

struct splitDNSLocalRequest {
  std::vector<std::string> LocalDirectDNS;
  static constexpr auto kFields = std::tuple{
      json::Field{"local_direct_dns", &splitDNSLocalRequest::LocalDirectDNS, json::OmitEmpty}};
};

struct splitDNSPolicyRequest {
  std::string Policy;
  static constexpr auto kFields =
      std::tuple{json::Field{"policy", &splitDNSPolicyRequest::Policy, json::Always}};
};

struct splitDNSFakeIPRequest {
  bool Enabled = false;
  static constexpr auto kFields =
      std::tuple{json::Field{"enabled", &splitDNSFakeIPRequest::Enabled, json::Always}};
};

struct traceRequest {
  std::string Target;
  static constexpr auto kFields =
      std::tuple{json::Field{"target", &traceRequest::Target, json::Always}};
};

struct diagnosticLogRequest {
  std::string Level;
  std::vector<std::string> Categories;
  int64_t TTLSeconds = 0;
  bool Reset = false;

  using R = diagnosticLogRequest;
  static constexpr auto kFields =
      std::tuple{json::Field{"level", &R::Level, json::OmitEmpty},
                 json::Field{"categories", &R::Categories, json::OmitEmpty},
                 json::Field{"ttl_seconds", &R::TTLSeconds, json::OmitEmpty},
                 json::Field{"reset", &R::Reset, json::OmitEmpty}};
};

struct heapProfileRequest {
  bool GC = false;
  static constexpr auto kFields =
      std::tuple{json::Field{"gc", &heapProfileRequest::GC, json::OmitEmpty}};
};

struct qtImportRequest {
  std::string Path;
  static constexpr auto kFields =
      std::tuple{json::Field{"path", &qtImportRequest::Path, json::OmitEmpty}};
};

struct apiURLRequest {
  std::string APIURL;
  static constexpr auto kFields =
      std::tuple{json::Field{"api_url", &apiURLRequest::APIURL, json::Always}};
};

struct autoConnectRequest {
  std::string AutoConnect;  // "on" or "off"
  static constexpr auto kFields =
      std::tuple{json::Field{"auto_connect", &autoConnectRequest::AutoConnect, json::Always}};
};

struct tcpFastOpenRequest {
  std::string Mode;  // "auto", "on" or "off"
  static constexpr auto kFields =
      std::tuple{json::Field{"mode", &tcpFastOpenRequest::Mode, json::Always}};
};

struct languageRequest {
  std::string Source;
  std::string Language;
  std::string IfSource;

  using R = languageRequest;
  static constexpr auto kFields =
      std::tuple{json::Field{"source", &R::Source, json::OmitEmpty},
                 json::Field{"language", &R::Language, json::OmitEmpty},
                 json::Field{"if_source", &R::IfSource, json::OmitEmpty}};
};

struct guiUpdateCheckRequest {
  std::string Version;
  static constexpr auto kFields =
      std::tuple{json::Field{"version", &guiUpdateCheckRequest::Version, json::Always}};
};

struct guiUpdateDownloadRequest {
  std::string Version;
  int64_t ExpectedVersionNum = 0;

  using R = guiUpdateDownloadRequest;
  static constexpr auto kFields =
      std::tuple{json::Field{"version", &R::Version, json::Always},
                 json::Field{"expected_version_num", &R::ExpectedVersionNum, json::Always}};
};

// ---- replies ----

struct versionResponse {
  std::string Version;
  std::string APIVersion;
  std::vector<std::string> Capabilities;

  using R = versionResponse;
  static constexpr auto kFields =
      std::tuple{json::Field{"version", &R::Version, json::Always},
                 json::Field{"api_version", &R::APIVersion, json::Always},
                 json::Field{"capabilities", &R::Capabilities, json::OmitEmpty}};
};

// The settings replies (the GUI reads them too).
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

// The proxy the per-user agent is to set and what marks a setting as the program's own.
using ProxyRequest = privileged::ProxyRequest;
using VeltoProxyOwnershipHints = privileged::VeltoProxyOwnershipHints;

struct SystemProxyDesiredResponse {
  bool Managed = false;
  bool Lock = false;
  bool LockOn = false;  // always equal to Lock
  ProxyRequest Request;
  VeltoProxyOwnershipHints OwnershipHints;

  using R = SystemProxyDesiredResponse;
  static constexpr auto kFields =
      std::tuple{json::Field{"managed", &R::Managed, json::Always},
                 json::Field{"lock", &R::Lock, json::OmitEmpty},
                 json::Field{"lock_on", &R::LockOn, json::OmitEmpty},
                 json::Field{"request", &R::Request, json::Always},
                 json::Field{"ownership_hints", &R::OwnershipHints, json::Always}};
};

struct SplitRulesPathResult {
  std::string Dir;
  std::map<std::string, std::string> Files;  // rule kind -> file

  using R = SplitRulesPathResult;
  static constexpr auto kFields = std::tuple{json::Field{"dir", &R::Dir, json::Always},
                                             json::Field{"files", &R::Files, json::Always}};
};

struct SplitRulesListResult {
  std::string Dir;
  std::map<std::string, std::string> Files;
  // Rule kind -> its clean lines; present, so that a kind without rules is [] and not null.
  std::map<std::string, std::optional<std::vector<std::string>>> Rules;

  using R = SplitRulesListResult;
  static constexpr auto kFields = std::tuple{json::Field{"dir", &R::Dir, json::Always},
                                             json::Field{"files", &R::Files, json::Always},
                                             json::Field{"rules", &R::Rules, json::Always}};
};

struct SplitRuleMutationResult {
  std::string Kind;
  std::string Pattern;
  bool Changed = false;
  int64_t Count = 0;
  std::string File;
  bool RuntimeReloaded = false;

  using R = SplitRuleMutationResult;
  static constexpr auto kFields =
      std::tuple{json::Field{"kind", &R::Kind, json::OmitEmpty},
                 json::Field{"pattern", &R::Pattern, json::OmitEmpty},
                 json::Field{"changed", &R::Changed, json::Always},
                 json::Field{"count", &R::Count, json::OmitEmpty},
                 json::Field{"file", &R::File, json::OmitEmpty},
                 json::Field{"runtime_reloaded", &R::RuntimeReloaded, json::OmitEmpty}};
};

struct SplitRulesReloadResult {
  std::string Result;
  int64_t TotalRules = 0;
  std::map<std::string, int64_t> Files;  // rule kind -> lines in its file
  bool RuntimeReloaded = false;

  using R = SplitRulesReloadResult;
  static constexpr auto kFields =
      std::tuple{json::Field{"result", &R::Result, json::Always},
                 json::Field{"total_rules", &R::TotalRules, json::Always},
                 json::Field{"files", &R::Files, json::Always},
                 json::Field{"runtime_reloaded", &R::RuntimeReloaded, json::OmitEmpty}};
};

struct SplitDNSEffectiveConfig {
  std::string Policy;
  std::vector<std::string> LocalDirectDNS;
  std::string LocalDNSSource;
  bool AutoCNDefault = false;

  using R = SplitDNSEffectiveConfig;
  static constexpr auto kFields =
      std::tuple{json::Field{"policy", &R::Policy, json::OmitEmpty},
                 json::Field{"local_direct_dns", &R::LocalDirectDNS, json::OmitEmpty},
                 json::Field{"local_dns_source", &R::LocalDNSSource, json::OmitEmpty},
                 json::Field{"auto_cn_default", &R::AutoCNDefault, json::OmitEmpty}};
};

struct SplitDNSStatusResult {
  std::string Path;
  config::SplitDNSConfig Config;
  SplitDNSEffectiveConfig Effective;

  using R = SplitDNSStatusResult;
  static constexpr auto kFields = std::tuple{
      json::Field{"path", &R::Path, json::Always}, json::Field{"config", &R::Config, json::Always},
      json::Field{"effective", &R::Effective, json::OmitZero}};
};

struct SplitReloadResult {
  std::string Result;
  SplitRulesReloadResult Rules;
  SplitDNSStatusResult DNS;
  bool RuntimeReloaded = false;

  using R = SplitReloadResult;
  static constexpr auto kFields = std::tuple{
      json::Field{"result", &R::Result, json::Always},
      json::Field{"rules", &R::Rules, json::Always}, json::Field{"dns", &R::DNS, json::Always},
      json::Field{"runtime_reloaded", &R::RuntimeReloaded, json::OmitEmpty}};
};

struct SplitDNSMutationResult {
  std::string Path;
  config::SplitDNSConfig Config;
  SplitDNSEffectiveConfig Effective;
  bool Changed = false;
  bool RuntimeReloaded = false;

  using R = SplitDNSMutationResult;
  static constexpr auto kFields = std::tuple{
      json::Field{"path", &R::Path, json::Always}, json::Field{"config", &R::Config, json::Always},
      json::Field{"effective", &R::Effective, json::OmitZero},
      json::Field{"changed", &R::Changed, json::Always},
      json::Field{"runtime_reloaded", &R::RuntimeReloaded, json::OmitEmpty}};
};

// The one-key objects of "/v1/account/purchase-url" and "/v1/proxy/system-proxy/agent".
struct purchaseURLResponse {
  std::string URL;
  static constexpr auto kFields =
      std::tuple{json::Field{"url", &purchaseURLResponse::URL, json::Always}};
};
struct agentStatusResponse {
  std::string Result;  // "ok"
  static constexpr auto kFields =
      std::tuple{json::Field{"result", &agentStatusResponse::Result, json::Always}};
};
// The reply of the two internal routes: {"status": "shutting_down"} or {"status": "restarting"}.
struct daemonControlResponse {
  std::string Status;
  static constexpr auto kFields =
      std::tuple{json::Field{"status", &daemonControlResponse::Status, json::Always}};
};

}  // namespace velto::control::api
