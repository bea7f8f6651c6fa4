// The daemon's persistent record, the content of the state file, with the records nested in it.
// Its JSON form binds the state file, the control API and the GUI: keys, their order and the
// omission rules are those declared in kFields.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "state/catalog_record.h"
#include "state/killswitch.h"
#include "state/mode.h"
#include "state/words.h"

namespace velto::state {

struct AuthTokens {
  std::string AccessToken;
  std::string WebAccessToken;  // handed to the service's web pages

  static constexpr auto kFields =
      std::tuple{json::Field{"access_token", &AuthTokens::AccessToken, json::OmitEmpty},
                 json::Field{"web_access_token", &AuthTokens::WebAccessToken, json::OmitEmpty}};
};

// The account as the backend reports it.
struct UserInfo {
  int64_t ID = 0;
  std::string UserNumber;
  std::string Email;
  bool EmailChecked = false;
  std::string Role;
  Time RegisterAt;
  Time ExpireAt;
  std::string DueTime;
  int64_t ExpireRemindType = 0;
  int64_t LeftDays = 0;
  std::optional<int64_t> MaxDeviceCount;  // absent when the backend gives none
  std::string InvitationLink;

  using R = UserInfo;
  static constexpr auto kFields =
      std::tuple{json::Field{"id", &R::ID, json::OmitEmpty},
                 json::Field{"user_number", &R::UserNumber, json::OmitEmpty},
                 json::Field{"email", &R::Email, json::OmitEmpty},
                 json::Field{"email_checked", &R::EmailChecked, json::OmitEmpty},
                 json::Field{"role", &R::Role, json::OmitEmpty},
                 json::Field{"register_at", &R::RegisterAt, json::OmitEmpty},
                 json::Field{"expire_at", &R::ExpireAt, json::OmitEmpty},
                 json::Field{"due_time", &R::DueTime, json::OmitEmpty},
                 json::Field{"expire_remind_type", &R::ExpireRemindType, json::OmitEmpty},
                 json::Field{"left_days", &R::LeftDays, json::OmitEmpty},
                 json::Field{"max_device_count", &R::MaxDeviceCount, json::OmitEmpty},
                 json::Field{"invitation_link", &R::InvitationLink, json::OmitEmpty}};
};

// The remembered sign-in; the password is sealed under the credentials key.
struct SavedCredentials {
  std::string Username;
  std::string EncryptedPassword;
  Time SavedAt;

  static constexpr auto kFields = std::tuple{
      json::Field{"username", &SavedCredentials::Username, json::OmitEmpty},
      json::Field{"encrypted_password", &SavedCredentials::EncryptedPassword, json::OmitEmpty},
      json::Field{"saved_at", &SavedCredentials::SavedAt, json::OmitEmpty}};
};

// Release-check bookkeeping.
struct UpdateState {
  std::string Platform;
  std::string CurrentVersion;
  int64_t CurrentVersionNum = 0;
  std::string LatestVersionCode;
  int64_t LatestVersionNum = 0;
  std::string RecommendedDownload;
  bool IsForceUpgrade = false;
  bool ShouldGrayReleaseUpgrade = false;
  Time LastCheckedAt;
  int64_t LastNoticeVersionNum = 0;
  Time LastNotifiedAt;

  using R = UpdateState;
  static constexpr auto kFields = std::tuple{
      json::Field{"platform", &R::Platform, json::OmitEmpty},
      json::Field{"current_version", &R::CurrentVersion, json::OmitEmpty},
      json::Field{"current_version_num", &R::CurrentVersionNum, json::OmitEmpty},
      json::Field{"latest_version_code", &R::LatestVersionCode, json::OmitEmpty},
      json::Field{"latest_version_num", &R::LatestVersionNum, json::OmitEmpty},
      json::Field{"recommended_download", &R::RecommendedDownload, json::OmitEmpty},
      json::Field{"is_force_upgrade", &R::IsForceUpgrade, json::OmitEmpty},
      json::Field{"should_gray_release_upgrade", &R::ShouldGrayReleaseUpgrade, json::OmitEmpty},
      json::Field{"last_checked_at", &R::LastCheckedAt, json::Always},
      json::Field{"last_notice_version_num", &R::LastNoticeVersionNum, json::OmitEmpty},
      json::Field{"last_notified_at", &R::LastNotifiedAt, json::Always}};
};

// How a smart selector matched the catalog.
struct SmartMatch {
  SmartMatchKind Kind;
  std::string Tab;
  std::string Code;
  std::string Parent;
  int64_t ID = 0;

  static constexpr auto kFields =
      std::tuple{json::Field{"kind", &SmartMatch::Kind, json::Always},
                 json::Field{"tab", &SmartMatch::Tab, json::OmitEmpty},
                 json::Field{"code", &SmartMatch::Code, json::OmitEmpty},
                 json::Field{"parent", &SmartMatch::Parent, json::OmitEmpty},
                 json::Field{"id", &SmartMatch::ID, json::OmitEmpty}};
};

// What was last connected.
struct LastConnectTarget {
  LastConnectKind Kind;
  std::string Value;  // node ID, selector, configuration path or profile ID by kind
  std::string NodeID;
  std::optional<SmartMatch> Match;
  // The uid (decimal) of the caller whose rights read a "config" target's file on a service
  // daemon, so that a start-up recovery reads it as that caller again; empty otherwise.
  std::string UID;

  static constexpr auto kFields =
      std::tuple{json::Field{"kind", &LastConnectTarget::Kind, json::OmitEmpty},
                 json::Field{"value", &LastConnectTarget::Value, json::OmitEmpty},
                 json::Field{"node_id", &LastConnectTarget::NodeID, json::OmitEmpty},
                 json::Field{"match", &LastConnectTarget::Match, json::OmitEmpty},
                 json::Field{"uid", &LastConnectTarget::UID, json::OmitEmpty}};
};

struct NodeCredentials {
  std::string ServerPublicKey;

  static constexpr auto kFields = std::tuple{
      json::Field{"server_public_key", &NodeCredentials::ServerPublicKey, json::OmitEmpty}};
};

// One local proxy listener.
struct Listener {
  std::string Name;
  std::string Scheme;   // "socks5" or "http"
  std::string Address;  // host:port

  static constexpr auto kFields =
      std::tuple{json::Field{"name", &Listener::Name, json::Always},
                 json::Field{"scheme", &Listener::Scheme, json::Always},
                 json::Field{"address", &Listener::Address, json::Always}};
};

// The metadata of an imported profile; the payload lies in its own file.
struct Profile {
  std::string ID;
  std::string Name;
  std::string Protocol;  // "veltosocks", "wireguard" or "openvpn"
  ProfileSource Source;
  Time ImportedAt;
  std::string Region;
  std::vector<std::string> Tags;
  std::string PayloadVersion;
  std::string MetadataVersion;

  static constexpr auto kFields =
      std::tuple{json::Field{"id", &Profile::ID, json::Always},
                 json::Field{"name", &Profile::Name, json::Always},
                 json::Field{"protocol", &Profile::Protocol, json::Always},
                 json::Field{"source", &Profile::Source, json::Always},
                 json::Field{"imported_at", &Profile::ImportedAt, json::Always},
                 json::Field{"region", &Profile::Region, json::OmitEmpty},
                 json::Field{"tags", &Profile::Tags, json::OmitEmpty},
                 json::Field{"payload_version", &Profile::PayloadVersion, json::OmitEmpty},
                 json::Field{"metadata_version", &Profile::MetadataVersion, json::OmitEmpty}};
};

// The sealed copies of the fields that tell where the service can be reached, and of the sign-in
// tokens; present in the state file only, never in memory.
struct ProtectedPersistentState {
  std::string APIBaseURL;
  std::string CustomAPIBaseURL;
  std::vector<std::string> APIDomains;
  std::vector<std::string> CatalogNodeHosts;  // parallel to Catalog.Nodes; "" for no host
  // The sign-in tokens are secrets and are kept sealed as well.
  std::string AccessToken;
  std::string WebAccessToken;

  using R = ProtectedPersistentState;
  static constexpr auto kFields =
      std::tuple{json::Field{"api_base_url", &R::APIBaseURL, json::OmitEmpty},
                 json::Field{"custom_api_base_url", &R::CustomAPIBaseURL, json::OmitEmpty},
                 json::Field{"api_domains", &R::APIDomains, json::OmitEmpty},
                 json::Field{"catalog_node_hosts", &R::CatalogNodeHosts, json::OmitEmpty},
                 json::Field{"access_token", &R::AccessToken, json::OmitEmpty},
                 json::Field{"web_access_token", &R::WebAccessToken, json::OmitEmpty}};
};

struct PersistentState {
  uint64_t StoreRevision = 0;  // stamped by the store; never written
  int64_t Version = 0;
  std::string Language;
  state::LanguageSource LanguageSource;
  std::string LastUsername;
  std::string DeviceID;
  std::string APIBaseURL;
  std::string CustomAPIBaseURL;
  bool LegacyCustomAPIBaseURLMigrated = false;
  std::vector<std::string> APIDomains;
  Time APIDomainsCDNUpdatedAt;
  state::AuthState AuthState;
  state::AuthTokens AuthTokens;
  std::optional<UserInfo> CachedUserInfo;
  Time UserInfoRefreshedAt;
  bool RememberMe = false;
  std::optional<state::SavedCredentials> SavedCredentials;
  ModeState Mode;
  Toggle AutoConnect;
  TCPFastOpenMode TCPFastOpen;
  UpdateState Update;
  KillSwitchState KillSwitch;
  LastConnectTarget LastConnect;
  std::string SelectedNodeID;
  std::string ConnectedNodeID;
  std::string SelectedProfileID;
  state::Catalog Catalog;
  std::vector<Profile> Profiles;
  std::map<std::string, std::string> ProfileOwners;
  std::map<std::string, state::NodeCredentials> NodeCredentials;
  std::optional<ProtectedPersistentState> Protected;
  std::vector<Listener> ProxyListeners;
  std::string LastError;
  Time LastRefreshAttempt;

  // The first profile whose ID is `id`, byte for byte; nullptr when none. Nothing is trimmed or
  // folded. The pointer lives as long as the profiles list is unchanged.
  const Profile* LookupProfileByID(std::string_view id) const;
  // LookupProfileByID, else the first profile named `reference` exactly.
  const Profile* LookupProfile(std::string_view reference) const;
  // The profile SelectedProfileID names, or nullptr.
  const Profile* SelectedProfile() const;

  // The language that NormalizeLanguageState would leave in a copy of this state.
  std::string EffectiveLanguage() const;

  // The favourites view of the stored catalog.
  CatalogGroupsResponse FavoriteGroups() const;

  // The target a reconnect uses.
  LastConnectTarget EffectiveReconnectTarget() const;
  // The target to restore when the daemon starts: the connected node, else the reconnect target.
  LastConnectTarget EffectiveStartupRecoveryTarget() const;
  bool HasReconnectHistory() const;
  // The target as shown to the user.
  std::string ConnectTargetDisplay(const LastConnectKind& kind, std::string_view value) const;
  // The one group a smart-connect selector means (VIP:#12, VIP:us, us, us:california).
  std::optional<CatalogGroupMatch> LookupSmartConnectGroup(std::string_view selector) const;
  // Every group (two levels deep) whose number, code or name is the query.
  std::vector<CatalogGroupMatch> FindCatalogGroups(std::string_view query) const;
  std::vector<CatalogGroupMatch> findCatalogGroupsInTab(
      std::string_view tab, const std::function<bool(const CatalogGroup&)>& predicate) const;
  // The first group (two levels deep) that lists the node.
  std::optional<CatalogGroupMatch> CatalogGroupForNodeID(std::string_view node_id) const;

  using R = PersistentState;
  static constexpr auto kFields = std::tuple{
      json::Field{"version", &R::Version, json::Always},
      json::Field{"language", &R::Language, json::OmitEmpty},
      json::Field{"language_source", &R::LanguageSource, json::OmitEmpty},
      json::Field{"last_username", &R::LastUsername, json::OmitEmpty},
      json::Field{"device_id", &R::DeviceID, json::OmitEmpty},
      json::Field{"api_base_url", &R::APIBaseURL, json::OmitEmpty},
      json::Field{"custom_api_base_url", &R::CustomAPIBaseURL, json::OmitEmpty},
      json::Field{"legacy_custom_api_base_url_migrated", &R::LegacyCustomAPIBaseURLMigrated,
                  json::OmitEmpty},
      json::Field{"api_domains", &R::APIDomains, json::OmitEmpty},
      json::Field{"api_domains_cdn_updated_at", &R::APIDomainsCDNUpdatedAt, json::OmitEmpty},
      json::Field{"auth_state", &R::AuthState, json::Always},
      json::Field{"auth_tokens", &R::AuthTokens, json::OmitEmpty},
      json::Field{"cached_userinfo", &R::CachedUserInfo, json::OmitEmpty},
      json::Field{"user_info_refreshed_at", &R::UserInfoRefreshedAt, json::OmitZero},
      json::Field{"remember_me", &R::RememberMe, json::Always},
      json::Field{"saved_credentials", &R::SavedCredentials, json::OmitEmpty},
      json::Field{"mode", &R::Mode, json::OmitEmpty},
      json::Field{"auto_connect", &R::AutoConnect, json::OmitEmpty},
      json::Field{"tcp_fast_open", &R::TCPFastOpen, json::OmitEmpty},
      json::Field{"update", &R::Update, json::OmitZero},
      json::Field{"kill_switch", &R::KillSwitch, json::OmitZero},
      json::Field{"last_connect_target", &R::LastConnect, json::OmitEmpty},
      json::Field{"selected_node_id", &R::SelectedNodeID, json::OmitEmpty},
      json::Field{"connected_node_id", &R::ConnectedNodeID, json::OmitEmpty},
      json::Field{"selected_profile_id", &R::SelectedProfileID, json::OmitEmpty},
      json::Field{"catalog", &R::Catalog, json::OmitEmpty},
      json::Field{"profiles", &R::Profiles, json::OmitEmpty},
      json::Field{"profile_owners", &R::ProfileOwners, json::OmitEmpty},
      json::Field{"node_credentials", &R::NodeCredentials, json::OmitEmpty},
      json::Field{"protected", &R::Protected, json::OmitEmpty},
      json::Field{"proxy_listeners", &R::ProxyListeners, json::OmitEmpty},
      json::Field{"last_error", &R::LastError, json::OmitEmpty},
      json::Field{"last_refresh_attempt", &R::LastRefreshAttempt, json::OmitEmpty}};
};

// The record every load of the state file starts from.
PersistentState DefaultPersistentState();
// A new list of the two default listeners, both on 127.0.0.1:1080.
std::vector<Listener> DefaultListeners();

// False for an absent match; true for the kinds that name a catalog group.
bool UsesGroupSelector(const std::optional<SmartMatch>& match);

// The PAC version that follows `current`: current + 1 while that stays within 1..2147483646,
// else a fresh random version.
std::string NextPACVersion(std::string_view current);
// A random decimal version from 1 to 2147483646, through randomPACVersionFunc.
std::string RandomPACVersion();
// A leaf seam over the random source, replaced before any task starts: tests put a fixed
// version there.
extern std::function<std::string()> randomPACVersionFunc;
std::string defaultRandomPACVersion();

}  // namespace velto::state

// The state record's codec is compiled once, in persistent_state_json.cpp: it is the largest
// record, and each file that reads or writes it would otherwise instantiate all of it again.
namespace velto::json {
extern template std::string Marshal(const state::PersistentState&);
extern template std::string MarshalIndent(const state::PersistentState&, std::string_view,
                                          std::string_view);
extern template Status Decode(const boost::json::value&, state::PersistentState&);
extern template Status Unmarshal(std::string_view, state::PersistentState&);
}  // namespace velto::json
