#include "state/store.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "apidomainhash/apidomainhash.h"
#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "defaults/defaults.h"
#include "log/logx/logx.h"
#include "platform/file/atomic_file.h"
#include "state/guard.h"
#include "state/language.h"
#include "state/sealing.h"
#include "state/words.h"

namespace velto::state {
namespace {

namespace fs = std::filesystem;

}  // namespace

Result<platform::FileLock> Store::lockForWrite() {
  const fs::path lock_path = paths_.StateFile + ".lock";
  fs::path dir = lock_path.parent_path();
  if (dir.empty()) dir = ".";
  if (Status s = platform::EnsureDir(dir, 0700); !s) {
    return Fail(errors::Errorf("create state directory: %w", s.error()));
  }
  Result<platform::FileLock> lock = platform::FileLock::Open(lock_path);
  if (!lock) return Fail(errors::Errorf("open state lock: %w", lock.error()));
  // Closing the file releases the lock. The wait is bounded (see LockWait) and a long one is
  // logged, so a stopped holder shows up in the log instead of as a silent hang.
  Clock& clock = clock_;
  auto [wait_ctx, cancel_wait] = Context::WithTimeout(Context::Background(), wait_.limit, clock);
  Status s;
  {
    auto [quiet_ctx, cancel_quiet] = Context::WithTimeout(wait_ctx, wait_.report_after, clock);
    s = lock->Lock(quiet_ctx);
    cancel_quiet();
  }
  if (!s && !wait_ctx.Done() && errors::Is(s.error(), ErrDeadlineExceeded)) {
    logx::Warnf("still waiting for state lock %s: another process holds it", lock_path.native());
    s = lock->Lock(wait_ctx);
  }
  cancel_wait();
  if (!s) return Fail(errors::Errorf("lock state file: %w", s.error()));
  return lock;
}

Result<PersistentState> Store::loadLocked() {
  PersistentState st = DefaultPersistentState();
  Result<std::string> data = platform::ReadFile(paths_.StateFile);
  if (!data) {
    if (errors::CodeOf(data.error()) != std::errc::no_such_file_or_directory) {
      return Fail(errors::Errorf("read state file: %w", data.error()));
    }
    data = std::string();
  }
  if (data->empty()) {
    NormalizeLanguageState(&st);
    applyPlatformDefaults(&st);
    return st;
  }
  Result<PersistentState> decoded = image_.Read(std::move(*data));
  if (!decoded) return Fail(errors::Errorf("decode state file: %w", decoded.error()));
  st = std::move(*decoded);
  NormalizeLanguageState(&st);
  applyLegacyCustomAPIBaseURL(&st);
  applyLegacySystemProxyDefaults(&st);
  applyLegacyLocalNetworkDefaults(&st);
  if (st.ProxyListeners.empty()) st.ProxyListeners = DefaultListeners();
  applyPlatformDefaults(&st);
  return st;
}

Result<PersistentState> Store::Load() {
  std::lock_guard<std::mutex> guard(mu_);
  Result<platform::FileLock> lock = lockForWrite();
  if (!lock) return Fail(lock.error());
  Result<PersistentState> st = loadLocked();
  if (st) st->StoreRevision = ++revision_;
  return st;  // the file lock is released before mu_
}

Result<PersistentState> Store::Update(const MutateFunc& mutate) {
  return UpdateWithHooks(mutate, nullptr, nullptr);
}

Result<PersistentState> Store::UpdateWithHooks(const MutateFunc& mutate,
                                               const BeforeSaveFunc& before_save,
                                               const AfterSaveFunc& after_save) {
  if (!mutate) return Fail(errors::New("update state: no change given"));
  std::lock_guard<std::mutex> guard(mu_);
  Result<platform::FileLock> lock = lockForWrite();
  if (!lock) return Fail(lock.error());
  if (Status s = guardMissingProfileState(paths_); !s) return Fail(s.error());

  Result<PersistentState> loaded = loadLocked();
  if (!loaded) return Fail(loaded.error());
  // The previous state is kept only when afterSave may need it back; copying a large catalog
  // is the main cost of a change otherwise.
  PersistentState previous;
  if (after_save) previous = *loaded;
  PersistentState& next = *loaded;

  if (Status s = mutate(next); !s) return Fail(s.error());
  if (before_save) {
    if (Status s = before_save(next); !s) return Fail(s.error());
  }
  if (Status s = saveLocked(next); !s) return Fail(s.error());
  next.StoreRevision = ++revision_;

  if (after_save) {
    if (Status hook = after_save(previous, next); !hook) {
      if (Status restored = saveLocked(previous); !restored) {
        return Fail(errors::Errorf("%w\n%w", hook.error(),
                                   errors::Errorf("restore previous state: %w", restored.error())));
      }
      return Fail(hook.error());
    }
  }
  return std::move(next);
}

Status Store::saveLocked(const PersistentState& st) {
  if (Status s = config::EnsurePaths(paths_); !s) return s;
  Result<StateFileImage::Encoded> enc = image_.Encode(st);
  if (!enc) return Fail(enc.error());
  if (Status s = writeStateFileAtomic(paths_.StateFile, enc->text, 0600); !s) {
    return Fail(errors::Errorf("write state file: %w", s.error()));
  }
  image_.Written(std::move(*enc));
  return {};
}

Status Store::writeStateFileAtomic(const std::string& path, std::string_view data, mode_t perm) {
  return platform::WriteFileAtomic(path, data, {.mode = perm, .what = "state file"});
}

Status syncProfileDirectory(const std::string& dir) { return platform::SyncDir(dir); }

void applyLegacyCustomAPIBaseURL(PersistentState* st) {
  if (st->LegacyCustomAPIBaseURLMigrated) return;
  if (!st->CustomAPIBaseURL.empty()) {
    st->LegacyCustomAPIBaseURLMigrated = true;
    return;
  }
  if (st->APIBaseURL.empty()) return;
  st->LegacyCustomAPIBaseURLMigrated = true;
  const Time now = Time::FromSys(std::chrono::system_clock::now());
  if (legacyAPIBaseURLLooksSharedFallback(st->APIBaseURL, st->APIDomains, now)) return;
  st->CustomAPIBaseURL = st->APIBaseURL;
}

bool legacyAPIBaseURLLooksSharedFallback(std::string_view url,
                                         const std::vector<std::string>& domains, Time now) {
  const std::string normalized = defaults::NormalizeAPIBaseURL(url);
  if (normalized.empty()) return false;
  auto in = [&](const std::vector<std::string>& list) {
    for (const std::string& entry : list) {
      if (defaults::NormalizeAPIBaseURL(entry) == normalized) return true;
    }
    return false;
  };
  return in(domains) || in(defaults::DefaultAPIBaseURLs()) ||
         in(apidomainhash::SmartAPICurrentBaseURLs(now)) ||
         in(apidomainhash::SmartAPIHistoricalBaseURLs(now));
}

void applyLegacySystemProxyDefaults(PersistentState* st) {
  if (st->Mode.SystemProxy.empty()) return;
  auto [word, ok] = NormalizeSystemProxyToggle(st->Mode.SystemProxy.str());
  if (ok) st->Mode.SystemProxy = word;
}

void applyLegacyLocalNetworkDefaults(PersistentState* st) {
  if (st->Mode.LocalNetwork.empty() && st->KillSwitch.Enabled && !st->KillSwitch.AllowLAN) {
    st->Mode.SetLocalNetwork("protected");
  }
}

void applyPlatformDefaults(PersistentState* st) {
  if (!st->Mode.SystemProxy.empty()) return;
  const std::string name = config::platformName ? config::platformName() : std::string();
  st->Mode.SystemProxy = (name == "linux" || name == "darwin" || name == "windows") ? "on" : "off";
}

}  // namespace velto::state
