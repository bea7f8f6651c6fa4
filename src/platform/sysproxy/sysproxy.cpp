#include "platform/sysproxy/sysproxy.h"

#include "platform/machine/winerror.h"

namespace velto::platform::sysproxy {

Result<IEProxyConfig> UserProxyStore::ReadIEProxyConfig() {
  std::lock_guard lk(mu_);
  if (read_failure_.times != 0) {
    if (read_failure_.times > 0) --read_failure_.times;
    return std::unexpected(WinErr(read_failure_.code));
  }
  if (!settings_) return std::unexpected(WinErr(kErrorFileNotFound));
  IEProxyConfig cfg;
  cfg.AutoDetect = (settings_->Flags & kProxyTypeAutoDetect) != 0;
  if (settings_->Flags & kProxyTypeAutoProxyURL) cfg.AutoConfigURL = settings_->AutoConfigURL;
  if (settings_->Flags & kProxyTypeProxy) {
    cfg.Proxy = settings_->ProxyServer;
    cfg.ProxyBypass = settings_->ProxyBypass;
  }
  return cfg;
}

Status UserProxyStore::SetOption(uint32_t option, const std::vector<PerConnOption>* list) {
  std::lock_guard lk(mu_);
  calls_.push_back(option);
  if (auto it = set_failures_.find(option); it != set_failures_.end() && it->second.times != 0) {
    if (it->second.times > 0) --it->second.times;
    return std::unexpected(WinErr(it->second.code));
  }
  switch (option) {
    case kInternetOptionPerConnectionOption: {
      if (list == nullptr) return std::unexpected(WinErr(kErrorInvalidParameter));
      PerConnSettings next = settings_.value_or(PerConnSettings{});
      for (const PerConnOption& o : *list) {
        switch (o.Option) {
          case kPerConnFlags:
            next.Flags = o.Flags;
            break;
          case kPerConnProxyServer:
            next.ProxyServer = o.Value;
            break;
          case kPerConnProxyBypass:
            next.ProxyBypass = o.Value;
            break;
          case kPerConnAutoconfigURL:
            next.AutoConfigURL = o.Value;
            break;
          default:
            return std::unexpected(WinErr(kErrorInvalidParameter));
        }
      }
      settings_ = next;
      stored_.push_back(*list);
      break;
    }
    case kInternetOptionProxySettingsChanged:
    case kInternetOptionRefresh:
      if (list != nullptr) return std::unexpected(WinErr(kErrorInvalidParameter));
      break;
    default:
      return std::unexpected(WinErr(kErrorInvalidParameter));
  }
  return {};
}

uint64_t UserProxyStore::Watch(std::function<void()> signal) {
  std::lock_guard lk(watch_mu_);
  const uint64_t id = ++next_watch_;
  watches_.emplace(id, std::move(signal));
  return id;
}

void UserProxyStore::Unwatch(uint64_t id) {
  std::lock_guard lk(watch_mu_);
  watches_.erase(id);
}

void UserProxyStore::SignalWatchers() {
  std::lock_guard lk(watch_mu_);
  for (auto& [id, signal] : watches_) signal();
}

void UserProxyStore::InjectReadFailure(uint32_t code, int times) {
  std::lock_guard lk(mu_);
  read_failure_ = {code, times};
}

void UserProxyStore::InjectSetOptionFailure(uint32_t option, uint32_t code, int times) {
  std::lock_guard lk(mu_);
  set_failures_[option] = {code, times};
}

void UserProxyStore::UserSet(const PerConnSettings& s) {
  {
    std::lock_guard lk(mu_);
    settings_ = s;
  }
  SignalWatchers();
}

void UserProxyStore::Reset() {
  std::lock_guard lk(mu_);
  settings_.reset();
  read_failure_ = {};
  set_failures_.clear();
  calls_.clear();
  stored_.clear();
}

std::optional<PerConnSettings> UserProxyStore::Settings() {
  std::lock_guard lk(mu_);
  return settings_;
}

std::vector<uint32_t> UserProxyStore::Calls() {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<std::vector<PerConnOption>> UserProxyStore::StoredLists() {
  std::lock_guard lk(mu_);
  return stored_;
}

size_t UserProxyStore::ActiveWatches() {
  std::lock_guard lk(watch_mu_);
  return watches_.size();
}

UserProxyStore& CurrentUser() {
  static UserProxyStore store;
  return store;
}

}  // namespace velto::platform::sysproxy
