// The proxy auto-config script of the local proxy, and the background fetchers of the files it is
// built from (the GFW list, the regional IP zones).
//
//   pac::BuildOptions opts{.Refreshes = &service_refresh_group, .OnAssetUpdated = regenerate,
//                          .Backend = &service_backend_env};
//   Result<std::string> script = pac::BuildCurrentWithOptions(paths, mode, listeners, opts);
//
// The generator picks one of five script templates for the mode, puts the proxy endpoint into it
// and fills up to two of its lists: the rules (from the GFW list) and one IP zone (regional and
// LAN networks). It never evaluates rules itself and reads every input afresh from disk; the one
// thing it keeps between calls is the rendered rule list in the caller's RulesCache, when the
// options hand one in. Every template name, list and file it reads is described at the top of
// generate.cpp.
//
// A build that needs the GFW list or a region's zone also asks the refresh group to download that
// file in the background when the local copy is missing or older than 24 hours; the script built
// now uses whatever copy exists. Without a refresh group nothing is downloaded. When a download
// replaced a file, OnAssetUpdated is called from the download's task.
//
// Threads: every function may run at once on any thread (per-request builds on the PAC service's
// executor while the service's workers rewrite the file), one RulesCache shared by all of them.
// Writers use distinct temporary files; of two racing writers the last rename wins.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiutil/backend_env.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "pac/address/address.h"
#include "state/mode.h"
#include "state/persistent_state.h"

namespace velto::state {
class Store;
}

namespace velto::asset {
class RefreshGroup;
}

namespace velto::pac {

// ---- generation ----

// Which downloaded input changed: "gfwlist" (Region empty) or "regional-zone".
using AssetKind = std::string;
inline constexpr std::string_view kAssetGFWList = "gfwlist";
inline constexpr std::string_view kAssetRegionalZone = "regional-zone";

struct AssetUpdate {
  AssetKind Kind;
  std::string Region;  // lower-case two-letter code for a regional zone
};

// The rules rendered from the GFW list file read last, kept while that file is unchanged: the PAC
// service builds a script for every request, and rendering the list is most of that work. The
// file is the same while its device, inode, size, modification and change times are; a download
// replaces it by a rename, which gives a new inode. Its owner keeps it for as long as it builds
// (the control service's PAC host); it is safe from any thread.
class RulesCache {
 public:
  struct FileIdentity {
    uint64_t dev = 0, ino = 0;
    int64_t size = -1;
    int64_t mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
    bool operator==(const FileIdentity&) const = default;
  };

  // The kept rules of `path`, when the file now identified by `id` is the one they came from.
  std::shared_ptr<const std::string> Find(const std::string& path, const FileIdentity& id) const;
  // Keeps `rules` as those of `path` identified by `id`, in place of what was kept.
  void Keep(std::string path, const FileIdentity& id, std::shared_ptr<const std::string> rules);

 private:
  mutable std::mutex mu_;
  std::string path_;  // guarded by mu_, as the two below
  FileIdentity id_;
  std::shared_ptr<const std::string> rules_;
};

struct BuildOptions {
  asset::RefreshGroup* Refreshes = nullptr;                // absent: never download
  std::function<void(const AssetUpdate&)> OnAssetUpdated;  // absent: nobody is told
  // The downloads' resolver, dialer, trust and fetch User-Agent; it must outlive the group's
  // jobs. Absent: never download.
  const apiutil::BackendEnv* Backend = nullptr;
  // Where the rendered GFW rules are kept between builds; absent: rendered on every build.
  RulesCache* Rules = nullptr;
};


// The script for the mode, pointing at the first socks5 listener (unspecified hosts as loopback).
Result<std::string> BuildCurrentWithOptions(const config::Paths& paths,
                                            const state::ModeState& mode,
                                            const std::vector<state::Listener>& listeners,
                                            const BuildOptions& opts);
// Replaces the current PAC file with the script (mode 0600), flushed before the rename.
Status WriteCurrent(const config::Paths& paths, std::string_view script);
// One update of the store that also rebuilds the current PAC file from the changed state and
// writes it: empty stored listeners become the two defaults before `mutate` runs; the script
// points at `runtime_listeners` when there are any (a running proxy's), else at the changed
// state's. A failing mutate or build saves nothing; a failing file write puts the previous state
// back (the store's afterSave rule). Both locks of the store are held throughout. With `when`,
// the PAC part happens only when it holds for the state as read under those locks, before
// `mutate`; otherwise the update is a plain one (no default listeners, no script).
Result<state::PersistentState> UpdateStateWithPAC(
    state::Store& store, const config::Paths& paths,
    const std::function<Status(state::PersistentState&)>& mutate,
    const std::vector<state::Listener>& runtime_listeners, const BuildOptions& opts,
    const std::function<bool(const state::PersistentState&)>& when = nullptr);
// Build, then write; a build error is returned before anything is written.
Status GenerateCurrentWithOptions(const config::Paths& paths, const state::ModeState& mode,
                                  const std::vector<state::Listener>& listeners,
                                  const BuildOptions& opts);
// The script for an explicit proxy endpoint (the PAC service builds one per request with the
// endpoint of the address the request arrived on). The endpoint is taken as given (the listener
// rule is proxyEndpointFromListeners'); every value written into a string of the template is
// escaped for any quote, so no value can end the string.
Result<std::string> buildPACContent(std::string_view proxy_host, int proxy_port,
                                    const config::Paths& paths, const state::ModeState& mode,
                                    const BuildOptions& opts);

// ---- the GFW list and regional zone fetchers ----

// Asks the group to download the GFW list when it is missing or older than 24 hours (by the
// environment's clock), keyed by the
// file's path; the first notification (when any) runs after a download replaced the file. Does
// nothing without a group or an environment, or with "VELTO_DISABLE_GFWLIST_FETCH" not blank.
// Returns at once; the environment must outlive the group's jobs.
void PrefetchGfwlistIfStaleInBackground(asset::RefreshGroup* group, const apiutil::BackendEnv* env,
                                        std::vector<std::function<void()>> notify,
                                        const config::Paths& paths);
// The GFW list job: (replaced, error).
boost::asio::awaitable<Result<bool>> tryFetchGfwlistIfStale(Context ctx,
                                                            const apiutil::BackendEnv& env,
                                                            config::Paths paths);

// True for exactly two letters a to z after trimming and lower-casing.
bool IsIpdenyTwoLetterCountryCode(std::string_view text);
// Whether zone downloads are allowed for the code and either family's file is missing or stale
// at now.
bool shouldFetchIPvdenyAggregated(std::string_view code, const config::Paths& paths, Time now);
// Asks the group for both families of the region's zone when a download is due (never without a
// group or an environment).
void PrefetchRegionalZonesFromIPvdenyInBackground(asset::RefreshGroup* group,
                                                  const apiutil::BackendEnv* env,
                                                  std::string_view region,
                                                  std::vector<std::function<void()>> notify,
                                                  const config::Paths& paths);
// <zone dir of the family>/<code>-aggregated.zone; "ipv6" picks the IPv6 directory, anything else
// the IPv4 one.
std::string regionalZonePath(std::string_view code, std::string_view family,
                             const config::Paths& paths);
// One family's zone job: (replaced, error), errors as "%s %s zone fetch: %w".
boost::asio::awaitable<Result<bool>> tryFetchRegionalZoneFamily(Context ctx,
                                                                const apiutil::BackendEnv& env,
                                                                std::string code,
                                                                std::string family,
                                                                config::Paths paths);
// Checks a downloaded zone file: prefixes of the family only, at least one.
Status validateRegionalZone(std::istream& in, std::string_view family);
// The download URL of a zone; empty for a family other than "ipv4" and "ipv6". A URL format from
// the environment that does not hold exactly one "%s" is an error.
Result<std::string> regionalZoneURL(std::string_view code, std::string_view family);
// The environment's format when not blank, else the default, with its one "%s" replaced by the
// code as plain text (other "%" sequences stay as written).
Result<std::string> aggregatedURL(std::string_view env_format, std::string_view default_format,
                                  std::string_view code);
// "VELTO_IPDENY_USER_AGENT" trimmed when not blank, else the download User-Agent of the backend
// client's downloads (the environment's).
std::string zoneFetchUserAgent(const apiutil::BackendEnv& env);

// The GFW list check applied before a download replaces the list: text only (no NUL and no
// control byte but tab, CR and LF) and at least one rule line.
Status validateGFWList(std::istream& in);

}  // namespace velto::pac
