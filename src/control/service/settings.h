// The four user settings (API base URL, auto-connect, TCP fast open, language): their replies, as
// the control API serialises them and the GUI reads them, and the component that reads and sets
// them. Each setter validates before anything is stored, writes one store update, publishes it and
// logs one line; each getter reloads the state first. It owns no state and no lock: the store's
// update is its write; its parent publishes, logs, checks an address with the backend and tells
// the catalog refresh and the start-up auto-connect of a change.
//
// Threads: the plain methods may be called from any thread but the pool's (they read and write
// the store's file); SetAPIBaseURL is a coroutine on the pool that awaits the backend's check and
// runs its store steps on the pool's blocking side.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io_pool.h"
#include "base/json.h"
#include "control/api/records.h"
#include "state/language.h"
#include "state/persistent_state.h"
#include "state/store.h"

namespace velto::control {

// The settings replies are the control API's own records.
using api::APIURLConfig;
using api::AutoConnectConfig;
using api::LanguageConfig;
using api::TCPFastOpenConfig;

AutoConnectConfig autoConnectConfigFromState(const state::PersistentState& st);
LanguageConfig languageConfigFromState(const state::PersistentState& st);

class userSettings {
 public:
  class Parent {
   public:
    virtual ~Parent() = default;
    virtual state::Store& settingsStore() = 0;
    // The published state; with sync, read again from the store first.
    virtual std::shared_ptr<const state::PersistentState> settingsState(bool sync) = 0;
    virtual void publishSettingsState(const state::PersistentState& st) = 0;
    // The address as the backend accepts it (its probe, awaited as one of the backend calls), or
    // why not.
    virtual boost::asio::awaitable<Result<std::string>> validateAPIBaseURL(
        Context ctx, std::string url, std::string device_id) = 0;
    // Where SetAPIBaseURL's store steps run.
    virtual IoPool& settingsPool() = 0;
    virtual void scheduleSettingsCatalogRefresh(std::string_view reason) = 0;
    virtual void cancelAutoConnect() = 0;
    virtual void logSettings(std::string_view level, std::string_view message) = 0;
  };

  explicit userSettings(Parent& parent) : parent_(parent) {}
  userSettings(const userSettings&) = delete;
  userSettings& operator=(const userSettings&) = delete;

  APIURLConfig APIBaseURL();
  // Probed with the backend before it is stored; a refusal stores nothing.
  boost::asio::awaitable<Result<APIURLConfig>> SetAPIBaseURL(Context ctx, std::string url);
  Result<APIURLConfig> ResetAPIBaseURL();
  AutoConnectConfig AutoConnect();
  Result<AutoConnectConfig> SetAutoConnect(std::string_view toggle);
  TCPFastOpenConfig TCPFastOpen();
  Result<TCPFastOpenConfig> SetTCPFastOpen(std::string_view mode);
  LanguageConfig Language();
  // With if_source, only while the stored source is that one (decided inside the store update).
  Result<LanguageConfig> SetLanguageIfSource(std::string_view source, std::string_view language,
                                             std::string_view if_source);

 private:
  Parent& parent_;
};

}  // namespace velto::control
