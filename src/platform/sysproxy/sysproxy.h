// The current user's Internet proxy settings as a Windows session keeps them, emulated in memory
// (Linux has no per-user store of this kind). It holds what WinINet's per-connection options hold
// (the flags, the proxy server, the bypass list and the auto-config URL), reads back the way
// WinHTTP's current-user read does (auto-detect, auto-config URL, proxy and bypass strings, each
// possibly absent), and takes writes as InternetSetOptionW calls: option 75 with a list of
// per-connection options, then 95 ("settings changed") and 37 ("refresh") without a buffer.
//
//   UserProxyStore store;                                     // one per process, made at its entry
//   Result<IEProxyConfig> cfg = store.ReadIEProxyConfig();   // ERROR_FILE_NOT_FOUND: no settings
//   store.SetOption(kInternetOptionPerConnectionOption, &options);
//
// A test drives the other side: it injects failures with the Windows codes the callers expect,
// plays the user who changes the setting in the system's dialog (which signals the watchers), and
// reads back what each write stored. The program's own writes do not signal: the per-connection
// options are kept below the watched key, so a watcher hears of the user's changes only, which
// is what lets a repair count the conflicts with the user.
//
// The process's entry makes the one store of the user it runs as (the session has one) and hands
// it to what reads, writes or watches the settings; a test makes its own. Kept in memory by
// default. A process that must share the settings with other processes of the
// same user (the per-user agent, the command line's repair) gives the store a backend: the
// user's own settings file, or the desktop's proxy settings when the session has them
// (UseSessionBackend). A backend holds the same four options, so reads and writes keep their
// forms; changes that others make reach the watchers, the store's own writes do not.
//
// Threads: every method is safe from any thread. Watch callbacks run on the thread that changed
// the settings (or the backend's watch thread), outside the store's lock; they must only signal
// (set a flag, wake a thread).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace velto::platform::sysproxy {

// InternetSetOptionW option numbers.
inline constexpr uint32_t kInternetOptionPerConnectionOption = 75;
inline constexpr uint32_t kInternetOptionProxySettingsChanged = 95;
inline constexpr uint32_t kInternetOptionRefresh = 37;
// Per-connection option numbers.
inline constexpr uint32_t kPerConnFlags = 1;
inline constexpr uint32_t kPerConnProxyServer = 2;
inline constexpr uint32_t kPerConnProxyBypass = 3;
inline constexpr uint32_t kPerConnAutoconfigURL = 4;
// Bits of the flags option.
inline constexpr uint32_t kProxyTypeDirect = 1;
inline constexpr uint32_t kProxyTypeProxy = 2;
inline constexpr uint32_t kProxyTypeAutoProxyURL = 4;
inline constexpr uint32_t kProxyTypeAutoDetect = 8;

// One encoded per-connection option: the flags for kPerConnFlags, else a NUL-free UTF-16 text.
struct PerConnOption {
  uint32_t Option = 0;
  uint32_t Flags = 0;
  std::u16string Value;
};

// What the per-connection options of the LAN connection hold.
struct PerConnSettings {
  uint32_t Flags = kProxyTypeDirect;
  std::u16string ProxyServer;
  std::u16string ProxyBypass;
  std::u16string AutoConfigURL;
  friend bool operator==(const PerConnSettings&, const PerConnSettings&) = default;
};

// The current-user read: a string is absent (a null pointer) when its flag is off.
struct IEProxyConfig {
  bool AutoDetect = false;
  std::optional<std::u16string> AutoConfigURL;
  std::optional<std::u16string> Proxy;
  std::optional<std::u16string> ProxyBypass;
};

// Where the settings live outside this process.
class SettingsBackend {
 public:
  virtual ~SettingsBackend() = default;
  // "file" or "desktop".
  virtual std::string Name() const = 0;
  // The user's settings; none while the user has none.
  virtual Result<std::optional<PerConnSettings>> Load() = 0;
  virtual Status Save(const PerConnSettings& s) = 0;
  // Calls `changed` (from a thread of the backend) after the settings may have changed, until
  // StopWatch returns; the store then compares what it loads with what it last saw.
  virtual Status StartWatch(std::function<void()> changed) = 0;
  virtual void StopWatch() = 0;
};

// The user's settings file: $XDG_CONFIG_HOME (else ~/.config), "VeltoCLI", "proxy-settings.json".
// Errors: "resolve user config dir: %w".
Result<std::filesystem::path> DefaultSettingsFilePath();
// One JSON file per user, mode 0600, replaced atomically, watched with inotify. A missing file is
// a user without settings; a file that does not decode is an error of the read.
std::unique_ptr<SettingsBackend> NewFileBackend(std::filesystem::path file);
// The desktop's proxy settings (org.gnome.system.proxy through GIO), or none when this session
// has no GIO settings backend that keeps them (only GIO's memory backend, or no schema).
std::unique_ptr<SettingsBackend> NewDesktopBackend();

class UserProxyStore {
 public:
  UserProxyStore() = default;
  UserProxyStore(const UserProxyStore&) = delete;
  UserProxyStore& operator=(const UserProxyStore&) = delete;
  ~UserProxyStore();

  // Keeps the settings in `backend` from now on (none: in memory again); a change seen there that
  // differs from what the store last saw signals the watchers. Errors: the backend's watch.
  Status UseBackend(std::unique_ptr<SettingsBackend> backend);
  // "memory", or the backend's name.
  std::string BackendName();

  // WinHttpGetIEProxyConfigForCurrentUser: fails with ERROR_FILE_NOT_FOUND while the user has no
  // settings, or with an injected failure.
  Result<IEProxyConfig> ReadIEProxyConfig();
  // InternetSetOptionW on no Internet handle: option 75 stores the options of `list` over the
  // current ones (options not in the list keep their values); 95 and 37 take no list. An unknown
  // option or a list where none belongs fails with ERROR_INVALID_PARAMETER.
  Status SetOption(uint32_t option, const std::vector<PerConnOption>* list);

  // Change notification of the settings (a registry key watch); Unwatch returns once no call of
  // `signal` runs.
  uint64_t Watch(std::function<void()> signal);
  void Unwatch(uint64_t id);

  // ---- the test's side ----
  // The next `times` reads fail with Windows error `code` (0: a failure without an error code).
  void InjectReadFailure(uint32_t code, int times = 1);
  // The next `times` calls of option `option` fail with `code` (0: without an error code).
  void InjectSetOptionFailure(uint32_t option, uint32_t code, int times = 1);
  // The user changes the setting in the system's dialog; the watchers are signalled.
  void UserSet(const PerConnSettings& s);
  // The user's settings are removed (reads fail with ERROR_FILE_NOT_FOUND again).
  void Reset();
  std::optional<PerConnSettings> Settings();
  // Option numbers of every set call, failed ones included, in order.
  std::vector<uint32_t> Calls();
  // The option lists that option 75 stored, in order.
  std::vector<std::vector<PerConnOption>> StoredLists();
  size_t ActiveWatches();

 private:
  struct failure {
    uint32_t code = 0;
    int times = 0;
  };
  void SignalWatchers();
  void BackendChanged();
  // Under mu_: the current settings, from the backend when there is one.
  Result<std::optional<PerConnSettings>> LoadLocked();

  std::mutex mu_;
  std::optional<PerConnSettings> settings_;  // in memory
  std::unique_ptr<SettingsBackend> backend_;
  // With a backend: what the store last wrote or its watch last reported, so that its own writes
  // do not signal and each change by others does, once.
  std::optional<PerConnSettings> last_seen_;
  failure read_failure_;
  std::map<uint32_t, failure> set_failures_;
  std::vector<uint32_t> calls_;
  std::vector<std::vector<PerConnOption>> stored_;
  // Held while signalling, so that Unwatch waits for a signal under way.
  std::mutex watch_mu_;
  uint64_t next_watch_ = 0;
  std::map<uint64_t, std::function<void()>> watches_;
};

// Gives the store the desktop backend when the session has one, else the settings file. Returns
// the backend's name. Errors: the file's path, the backend's watch.
Result<std::string> UseSessionBackend(UserProxyStore& store);

}  // namespace velto::platform::sysproxy
