// The only code that reads, watches and writes the current user's system proxy settings, and the
// three records the rest of the program speaks of them in: `ProxyRequest` (what should be set),
// `ObservedProxyState` (what is set) and `VeltoProxyOwnershipHints` (what marks a setting as this
// program's own). The settings are those of a platform/sysproxy user store the caller hands in
// (the process's entry makes the one of the user it runs as), read and
// written in the forms the system's own calls use (a proxy-server string such as
// "http=127.0.0.1:1080;https=...", per-connection options), so that parsing, normalisation and
// matching work on the strings a user's session really holds.
//
//   privileged::Client c(store);
//   Status st = c.SetSystemProxy(ctx, {.Mode = "pac", .PacURL = url});
//   Result<ObservedProxyState> now = ReadSystemProxyState(ctx, store);
//   bool same = MatchesProxyRequest(*now, {.Mode = "pac", .PacURL = url});
//
// Errors are returned with the texts below; nothing here logs or retries. Callers that may write
// at the same time serialise their writes themselves (the per-user writer lock).
//
// Threads: every function is safe from any thread. A watcher calls onChange on its own thread,
// never after Close has returned or its context has ended; onChange must not block for long.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/sysproxy/sysproxy.h"
#include "privileged/records.h"

namespace velto::privileged {

// ---- reading and parsing ----

// The current settings. A user without settings gives the zero state and no error. Errors:
// "WinHttpGetIEProxyConfigForCurrentUser failed" (no error code),
// "WinHttpGetIEProxyConfigForCurrentUser: %w", or the context's error.
Result<ObservedProxyState> ReadSystemProxyState(const Context& ctx,
                                                platform::sysproxy::UserProxyStore& store);
// The state's proxy fields from a proxy-server string (trimmed here).
void parseProxyServerString(std::string_view proxy, ObservedProxyState& state);

// ---- normalisation and matching ----

// The equivalent request and whether there is one: off when nothing is enabled; pac when only a
// PAC URL is; global when HTTP and SOCKS name the same host and port byte for byte.
std::pair<ProxyRequest, bool> NormalizeProxyState(const ObservedProxyState& state);
// The same, and also global for an HTTP proxy alone (what writing a global request produces).
std::pair<ProxyRequest, bool> NormalizeWindowsProxyState(const ObservedProxyState& state);
// Whether the state expresses the request (fields compared untrimmed; an unrepresentable state
// matches nothing; "auto" is "pac").
bool MatchesProxyRequest(const ObservedProxyState& state, const ProxyRequest& req);
bool MatchesWindowsProxyRequest(const ObservedProxyState& state, const ProxyRequest& req);
bool MatchesLinuxProxyRequest(const ObservedProxyState& state, const ProxyRequest& req);
// Whether the setting is the program's own: its PAC URL (the same loopback endpoint and path, the
// query ignored) or its HTTP proxy (a loopback host, unspecified hint hosts as loopback).
bool MatchesVeltoOwnershipHint(const VeltoProxyOwnershipHints& hints,
                               const ObservedProxyState& state);
// Trimmed; blank and "0.0.0.0" give "127.0.0.1", "::" gives "::1".
std::string NormalizeLoopbackProxyHost(std::string_view host);
// "localhost" in any case, or an address in 127.0.0.0/8 or ::1 (brackets allowed).
bool isLoopbackProxyHost(std::string_view host);

// ---- texts ----

// "off"; "pac <url>" (or "pac") for pac and auto; "global host:port" (or "global"); any other
// mode trimmed. The mode is compared exactly.
std::string formatProxyRequest(const ProxyRequest& req);
// The state as the request it normalises to, or "unknown".
std::string formatObservedProxyState(const ObservedProxyState& state);
std::string formatWindowsObservedProxyState(const ObservedProxyState& state);
std::string formatLinuxObservedProxyState(const ObservedProxyState& state);

// ---- writing ----

// The program's description of one option before it is encoded.
struct windowsProxyOptionSpec {
  uint32_t Option = 0;
  uint32_t Flags = 0;  // the flags option only
  std::string Value;   // every other option
};
// Always four options for off, pac/auto and global. Errors: "windows pac proxy requires pac url",
// "windows global proxy requires host and port", "unsupported windows proxy mode %q".
Result<std::vector<windowsProxyOptionSpec>> windowsProxyOptionSpecsForRequest(
    const ProxyRequest& req);
// UTF-16 options. Errors: "windows proxy options are empty", "encode wininet option %d: %w".
Result<std::vector<platform::sysproxy::PerConnOption>> windowsBuildInternetPerConnOptions(
    const std::vector<windowsProxyOptionSpec>& specs);
// Stores the request's options in the store (InternetSetOptionW), then "settings changed", then
// "refresh", stopping at the first failure ("set wininet proxy options: %w", "notify wininet
// proxy settings changed: %w", "refresh wininet proxy settings: %w").
Status windowsSetSystemProxy(const Context& ctx, platform::sysproxy::UserProxyStore& store,
                             const ProxyRequest& req);

// A handle on one user's store (used, not owned); several callers may each hold one.
class Client {
 public:
  explicit Client(platform::sysproxy::UserProxyStore& store) : store_(&store) {}
  Status SetSystemProxy(const Context& ctx, const ProxyRequest& req) const;
  Status ClearSystemProxy(const Context& ctx) const;

 private:
  platform::sysproxy::UserProxyStore* store_;
};

// ---- watching ----

// Calls onChange after each change of the store's settings, from a task of its own, until Close
// or the end of the context it was started with.
class SystemProxyWatcher {
 public:
  ~SystemProxyWatcher();
  SystemProxyWatcher(const SystemProxyWatcher&) = delete;
  SystemProxyWatcher& operator=(const SystemProxyWatcher&) = delete;
  // Stops the task and waits for it; once only, later calls return at once. Never fails.
  Status Close();

 private:
  friend Result<std::unique_ptr<SystemProxyWatcher>> StartSystemProxyWatcher(
      const Context& ctx, platform::sysproxy::UserProxyStore& store,
      std::function<void()> onChange);
  SystemProxyWatcher() = default;
  void Run();

  Context ctx_;
  CancelFunc cancel_;
  CancelRegistration wake_;  // wakes the task when the context ends
  platform::sysproxy::UserProxyStore* store_ = nullptr;
  uint64_t watch_ = 0;  // the store's watch ("the key")
  std::function<void()> onChange_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool signalled_ = false;  // the notification event
  std::thread task_;
  std::once_flag close_once_;
};

// Errors: the context's, "system proxy watcher requires onChange callback".
Result<std::unique_ptr<SystemProxyWatcher>> StartSystemProxyWatcher(
    const Context& ctx, platform::sysproxy::UserProxyStore& store, std::function<void()> onChange);

}  // namespace velto::privileged
