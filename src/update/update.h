// Release checks: the platform words the release service knows, one check of the latest release of
// a platform against the backend's base URLs, and the normalisation of its answer for the machine
// the result is meant for (the recommended link and, for a desktop installer, the artifact that a
// download verifies against).
//
//   update::CheckOptions opts{.current_version = version, .remember_answering_base_url = true};
//   Result<state::UpdateStatus> s = co_await update::CheckWithOptions(ctx, env, &store, opts);
//
// A persisted check writes the result into the stored state's "update" record through the store's
// locked update; a failed check changes nothing, so an automatic schedule stays due.
//
// Threads: the functions are safe from any thread; the coroutine must run on a strand (or a
// single-threaded executor), as every Context-bound Asio operation must. The backend environment
// and the store must outlive it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "apiutil/backend_env.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "state/results.h"

namespace velto::state {
class Store;
}

namespace velto::update {

// ---- platform ----

// The release platform of the command line and daemon: "windows-cli", "linux-cli", "macos-cli";
// empty for any other system. The name is trimmed and lower-cased first.
std::string PlatformForGOOS(std::string_view goos);
// The release platform of the desktop program: "WINDOWS", "LINUX", "MAC"; empty otherwise.
std::string GUIPlatformForGOOS(std::string_view goos);

// The machine a release is normalised for: a system ("windows", "linux", "darwin") and an
// architecture ("amd64", "arm64").
struct Target {
  std::string system;
  std::string arch;
};
// The running system and this build's architecture.
Target RunningTarget();
// The running system's name ("linux" here).
std::string RunningGOOS();

// ---- the backend's reply ----

struct latestReleaseDownloadDetail {
  std::string UniversalDownloadLink, UniversalSha256;
  int64_t UniversalSizeBytes = 0;
  std::string ARM64DownloadLink, ARM64Sha256;
  int64_t ARM64SizeBytes = 0;
  std::string AMD64DownloadLink, AMD64Sha256;
  int64_t AMD64SizeBytes = 0;
  std::string DownloadLink, DownloadSha256;
  int64_t DownloadSizeBytes = 0;
  std::string ExeDownloadLink, ExeSha256;
  int64_t ExeSizeBytes = 0;

  using R = latestReleaseDownloadDetail;
  static constexpr auto kFields =
      std::tuple{json::Field{"universalDownloadLink", &R::UniversalDownloadLink},
                 json::Field{"universalSha256", &R::UniversalSha256},
                 json::Field{"universalSizeBytes", &R::UniversalSizeBytes},
                 json::Field{"arm64DownloadLink", &R::ARM64DownloadLink},
                 json::Field{"arm64Sha256", &R::ARM64Sha256},
                 json::Field{"arm64SizeBytes", &R::ARM64SizeBytes},
                 json::Field{"amd64DownloadLink", &R::AMD64DownloadLink},
                 json::Field{"amd64Sha256", &R::AMD64Sha256},
                 json::Field{"amd64SizeBytes", &R::AMD64SizeBytes},
                 json::Field{"downloadLink", &R::DownloadLink},
                 json::Field{"downloadSha256", &R::DownloadSha256},
                 json::Field{"downloadSizeBytes", &R::DownloadSizeBytes},
                 json::Field{"exeDownloadLink", &R::ExeDownloadLink},
                 json::Field{"exeSha256", &R::ExeSha256},
                 json::Field{"exeSizeBytes", &R::ExeSizeBytes}};
};

struct latestRelease {
  std::string Platform;
  std::string VersionCode;
  std::vector<std::string> ChangeLog;
  latestReleaseDownloadDetail DownloadDetail;
  bool IsForceUpgrade = false;
  bool ShouldGrayReleaseUpgrade = false;
  int64_t VersionNum = 0;
  std::string ReleaseTime;

  using R = latestRelease;
  static constexpr auto kFields =
      std::tuple{json::Field{"platform", &R::Platform},
                 json::Field{"versionCode", &R::VersionCode},
                 json::Field{"changeLog", &R::ChangeLog},
                 json::Field{"downloadDetail", &R::DownloadDetail},
                 json::Field{"isForceUpgrade", &R::IsForceUpgrade},
                 json::Field{"shouldGrayReleaseUpgrade", &R::ShouldGrayReleaseUpgrade},
                 json::Field{"versionNum", &R::VersionNum},
                 json::Field{"releaseTime", &R::ReleaseTime}};
};

struct latestReleaseEnvelope {
  latestRelease Data;
  static constexpr auto kFields = std::tuple{json::Field{"data", &latestReleaseEnvelope::Data}};
};

// The reply body of a 200 as the envelope; "decode update check reply: ..." when it is not.
Result<latestRelease> decodeLatestReleaseReply(std::string_view body);

// ---- normalisation ----

// One download link of a reply with its integrity data; arch is empty for "any".
struct downloadCandidate {
  std::string url;     // trimmed
  std::string sha256;  // as received
  int64_t size_bytes = 0;
  std::string arch;

  // Its architecture is "any" or the requested one (trimmed, lower-cased).
  bool supportsTarget(std::string_view arch) const;
  // The artifact a download verifies against: a link, a SHA-256 of 32 bytes (lower-cased) and a
  // positive size; none otherwise.
  std::optional<state::UpdateArtifact> artifact() const;
};

// The first candidate with a link, in the order that suits the system and architecture.
std::optional<downloadCandidate> recommendedDownload(std::string_view system, std::string_view arch,
                                                     const latestReleaseDownloadDetail& d);
// Whether the link is a desktop installer of this system that may be downloaded and verified: the
// reply's platform is the system's desktop platform, the link a credential-free https URL and its
// file ".exe" on "windows" or ".pkg" on "darwin". Every other system has none.
bool supportsGUIInstaller(std::string_view reply_platform, std::string_view system,
                          std::string_view link);
// The reply's release as this target sees it.
state::UpdateRelease normalizeReleaseForTarget(std::string_view system, std::string_view arch,
                                               const latestRelease& r);

// The build number after the version's "+" (0 when absent, unparsable or negative).
int64_t clientVersionNum(std::string_view version);

// Whether a check's error ends the base-URL fallback: invalid input, not found, rate limited or
// any backend 4xx.
bool isTerminalLatestReleaseError(const Error& err);

// Writes a check's result into the stored record; the notice bookkeeping stays only when the
// current version (trimmed) and the latest number are unchanged.
void applyUpdateStatusToState(state::UpdateState& stored, const state::UpdateStatus& s);

// ---- the check ----

struct CheckOptions {
  std::string current_version;               // used unchanged
  std::vector<std::string> api_base_urls;    // tried first
  bool remember_answering_base_url = false;  // store it as the API base URL and first domain
  std::string platform;                      // empty: PlatformForGOOS of the running system
  bool do_not_persist = false;
  // The machine the answer is normalised for; none: the running one.
  std::optional<Target> target;
  // The fallback's limits; none: 10 s per attempt and 30 s in all.
  std::optional<apiutil::APIBaseURLFallbackConfig> limits;
};

// Asks the backend for the latest release of the platform and, unless told not to, stores it.
boost::asio::awaitable<Result<state::UpdateStatus>> CheckWithOptions(Context ctx,
                                                                     const apiutil::BackendEnv& env,
                                                                     state::Store* store,
                                                                     CheckOptions opts);

}  // namespace velto::update
