/*
 * Serves reads and option writes of the proxy settings from memory or from a backend, and tells
 * watchers when somebody else changes them. Reads and writes both get the current state through
 * LoadLocked, so they behave alike over either storage. A backend's report leads to a fresh load,
 * a comparison with last_seen_ and, if they differ, a signal. mu_ guards the settings and the test
 * records, watch_mu_ the callbacks; mu_ is released before watchers are signalled.
 */
#include "platform/sysproxy/sysproxy.h"

#include <utility>

#include "platform/machine/winerror.h"

namespace velto::platform::sysproxy {

// Without this, the backend's thread could still call BackendChanged while watches_ and watch_mu_,
// which are destroyed before backend_, are already gone.
UserProxyStore::~UserProxyStore() {
  if (backend_) backend_->StopWatch();
}

Status UserProxyStore::UseBackend(std::unique_ptr<SettingsBackend> backend) {
  std::unique_ptr<SettingsBackend> old;
  {
    std::lock_guard lk(mu_);
    // Detached first, so that a late report from the old backend finds none and returns.
    old = std::exchange(backend_, nullptr);
  }
  // Stopped outside the lock: a change report under way takes it.
  if (old) old->StopWatch();
  if (!backend) return {};
  SettingsBackend* b = backend.get();
  {
    std::lock_guard lk(mu_);
    Result<std::optional<PerConnSettings>> now = b->Load();
    // The baseline is set before the watch starts. A failed load counts as "no settings", so the
    // first readable state with settings in it will signal.
    last_seen_ = now ? *now : std::nullopt;
    backend_ = std::move(backend);
  }
  if (Status st = b->StartWatch([this] { BackendChanged(); }); !st) {
    std::lock_guard lk(mu_);
    // If the watch cannot start, the store is left in memory; the previous backend is already
    // detached and stopped.
    backend_.reset();
    return st;
  }
  return {};
}

std::string UserProxyStore::BackendName() {
  std::lock_guard lk(mu_);
  return backend_ ? backend_->Name() : "memory";
}

void UserProxyStore::BackendChanged() {
  {
    std::lock_guard lk(mu_);
    if (!backend_) return;
    Result<std::optional<PerConnSettings>> now = backend_->Load();
    // An unreadable state is no change anybody could act on; the next one is.
    if (!now || *now == last_seen_) return;
    last_seen_ = *now;
  }
  SignalWatchers();
}

Result<std::optional<PerConnSettings>> UserProxyStore::LoadLocked() {
  if (backend_) return backend_->Load();
  return settings_;
}

Result<IEProxyConfig> UserProxyStore::ReadIEProxyConfig() {
  std::lock_guard lk(mu_);
  if (read_failure_.times != 0) {
    // Only positive counts run down: 2 fails two reads, while a negative count fails every read
    // until it is replaced or reset.
    if (read_failure_.times > 0) --read_failure_.times;
    return std::unexpected(WinErr(read_failure_.code));
  }
  Result<std::optional<PerConnSettings>> cur = LoadLocked();
  if (!cur) return std::unexpected(cur.error());
  if (!*cur) return std::unexpected(WinErr(kErrorFileNotFound));
  const PerConnSettings& set = **cur;
  IEProxyConfig cfg;
  // The flags decide what is shown, not whether a text is stored. Flags 3 (direct and proxy) yield
  // the proxy and bypass strings but no auto-config URL, even if one is stored.
  cfg.AutoDetect = (set.Flags & kProxyTypeAutoDetect) != 0;
  if (set.Flags & kProxyTypeAutoProxyURL) cfg.AutoConfigURL = set.AutoConfigURL;
  if (set.Flags & kProxyTypeProxy) {
    cfg.Proxy = set.ProxyServer;
    cfg.ProxyBypass = set.ProxyBypass;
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
      Result<std::optional<PerConnSettings>> cur = LoadLocked();
      // Writing on after a failed load would replace the options missing from the list with
      // defaults.
      if (!cur) return std::unexpected(cur.error());
      // Changes go to a copy, so an unknown option later in the list leaves nothing stored. With
      // no settings yet the copy starts as direct: a list with only a proxy server keeps flags 1,
      // and a read shows no proxy.
      PerConnSettings next = cur->value_or(PerConnSettings{});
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
      if (backend_) {
        if (Status st = backend_->Save(next); !st) return st;
        // What the backend holds now, in its own forms (the desktop lists the local names where
        // the option said "<local>"), so that the change report of this write compares equal.
        Result<std::optional<PerConnSettings>> held = backend_->Load();
        last_seen_ = held ? *held : std::optional<PerConnSettings>(next);
      } else {
        settings_ = next;
      }
      stored_.push_back(*list);
      break;
    }
    // These two are only recorded in calls_; they neither change settings nor signal.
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

// Callbacks run with watch_mu_ held, so one that calls Watch, Unwatch or ActiveWatches would lock
// it twice on the same thread.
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

// Nothing is compared here, so setting equal values signals too.
void UserProxyStore::UserSet(const PerConnSettings& s) {
  {
    std::lock_guard lk(mu_);
    settings_ = s;
  }
  SignalWatchers();
}

// Registered watches stay and hear nothing of the reset.
void UserProxyStore::Reset() {
  std::lock_guard lk(mu_);
  settings_.reset();
  read_failure_ = {};
  set_failures_.clear();
  calls_.clear();
  stored_.clear();
}

// Injected read failures are neither applied nor used up here. A failed load looks the same as no
// settings.
std::optional<PerConnSettings> UserProxyStore::Settings() {
  std::lock_guard lk(mu_);
  Result<std::optional<PerConnSettings>> cur = LoadLocked();
  return cur ? *cur : std::nullopt;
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

Result<std::string> UseSessionBackend(UserProxyStore& store) {
  std::unique_ptr<SettingsBackend> backend = NewDesktopBackend();
  if (!backend) {
    Result<std::filesystem::path> file = DefaultSettingsFilePath();
    if (!file) return std::unexpected(file.error());
    backend = NewFileBackend(*file);
  }
  // The name is taken first because the move below empties the pointer.
  std::string name = backend->Name();
  if (Status st = store.UseBackend(std::move(backend)); !st) {
    return std::unexpected(st.error());
  }
  return name;
}

}  // namespace velto::platform::sysproxy
