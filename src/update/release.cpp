// The release check: one GET of the latest release per base URL, the answer normalised for the
// target, and the stored record written through the store's locked update.
#include <boost/url/url_view.hpp>

#include "apiutil/base_urls.h"
#include "apiutil/frame.h"
#include "base/format.h"
#include "base/hex.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "http/http.h"
#include "http/uri.h"
#include "state/device_id.h"
#include "state/parse_int.h"
#include "state/store.h"
#include "update/update.h"

namespace velto::update {
namespace {

using boost::asio::awaitable;

constexpr std::string_view kReleaseAPIVersion = "v1.0";

// Only the first argument is trimmed; the second is expected to be a plain system word.
bool sameSystem(std::string_view system, std::string_view want) {
  return unicode::EqualFold(unicode::TrimSpaceView(system), want);
}

// Trims the link alone. The digest stays as received until artifact() normalises and checks it.
downloadCandidate candidate(const std::string& link, const std::string& sha, int64_t size,
                            std::string arch) {
  return {
      .url = unicode::TrimSpace(link), .sha256 = sha, .size_bytes = size, .arch = std::move(arch)};
}

// The extension of the URL path's last segment, from its last "." on; empty when it has none.
std::string pathExtension(std::string_view path) {
  // Cutting at the last slash first keeps a dot in a folder name from counting: "/v1.2/setup"
  // gives an empty result, and "/v1.2/app.tar.gz" gives ".gz".
  const size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return std::string(last.substr(dot));
}

// Pairs the result with the base URL that produced it, because after the fallback the caller could
// not otherwise tell which one to remember.
struct checkAnswer {
  state::UpdateStatus status;
  std::string base_url;
};

// Makes a single attempt against one base URL. The strings and the target are taken by value, so
// they live in the coroutine's frame across the suspension; client and st are references that the
// caller must keep alive until it finishes.
awaitable<Result<checkAnswer>> doCheck(Context ctx, http::Client& client, std::string base_url,
                                       std::string current_version, std::string platform,
                                       Target target, const state::PersistentState& st, Time now) {
  const std::string base = apiutil::trimBaseURL(base_url);
  // The platform word is appended as it stands: the release service's words need no escaping.
  const std::string url = base + "/api/latest-releases/" + platform;
  Result<http::Request> req = apiutil::newBackendRequest("GET", url, "update check");
  if (!req) co_return Fail(req.error());
  apiutil::SetCommonHeaders(*req, now, st.Language, current_version, kReleaseAPIVersion, false, "",
                            st.DeviceID);
  Result<http::Response> resp = co_await apiutil::sendBackendRequest(
      ctx, client, std::move(*req), "update check request to", url);
  if (!resp) co_return Fail(resp.error());
  if (resp->status_code != 200) {
    Error api = apiutil::ParseAPIError(*resp, base);
    // The sentinel is wrapped together with the backend's own error, so callers can test for
    // either. isTerminalLatestReleaseError looks for these two sentinels to stop the fallback;
    // other statuses pass on the parsed error alone.
    if (resp->status_code == 400) co_return Fail(errors::Errorf("%w: %w", ErrInvalidInput, api));
    if (resp->status_code == 404) co_return Fail(errors::Errorf("%w: %w", ErrNotFound, api));
    co_return Fail(api);
  }
  Result<latestRelease> rel = decodeLatestReleaseReply(resp->body);
  if (!rel) co_return Fail(rel.error());
  checkAnswer out;
  out.status.Platform = platform;
  out.status.CurrentVersion = current_version;
  out.status.CurrentVersionNum = clientVersionNum(current_version);
  out.status.Latest = normalizeReleaseForTarget(target.system, target.arch, *rel);
  // Strictly smaller: build 120 against release 121 offers an update, 121 against 121 does not. A
  // version without a usable build number counts as 0, so any positive release number is then
  // newer, while a reply without a number also gives 0 and offers nothing.
  out.status.UpdateAvailable = out.status.CurrentVersionNum < out.status.Latest.VersionNum;
  out.status.CheckedAt = now;
  // Returned as it was passed in, not in the trimmed form used to build the request URL.
  out.base_url = base_url;
  co_return out;
}

}  // namespace

Result<latestRelease> decodeLatestReleaseReply(std::string_view body) {
  latestReleaseEnvelope env;
  if (Status st = json::Unmarshal(body, env); !st) {
    return Fail(errors::Errorf("decode update check reply: %w", st.error()));
  }
  return std::move(env.Data);
}

// Only the requested name is normalised here; the candidate's own arch must already be lower case,
// as recommendedDownload sets it.
bool downloadCandidate::supportsTarget(std::string_view want) const {
  return arch.empty() || arch == unicode::ToLower(unicode::TrimSpaceView(want));
}

std::optional<state::UpdateArtifact> downloadCandidate::artifact() const {
  const std::string sum = unicode::ToLower(unicode::TrimSpaceView(sha256));
  std::optional<std::vector<uint8_t>> raw = hex::Decode(sum);
  const std::string link = unicode::TrimSpace(url);
  // The length is checked after decoding: 64 hex digits make 32 bytes, so a shorter digest that is
  // valid hex is still refused. With any part unusable there is no artifact at all, never a
  // partial one.
  if (!raw || raw->size() != 32 || link.empty() || size_bytes <= 0) return std::nullopt;
  return state::UpdateArtifact{.URL = link, .SHA256 = sum, .SizeBytes = size_bytes};
}

// Picks by link alone. A candidate with a link but a bad digest or size still wins over a later
// complete one; artifact() then yields nothing and only the link is recommended.
std::optional<downloadCandidate> recommendedDownload(std::string_view system, std::string_view arch,
                                                     const latestReleaseDownloadDetail& d) {
  const downloadCandidate universal =
      candidate(d.UniversalDownloadLink, d.UniversalSha256, d.UniversalSizeBytes, "");
  const downloadCandidate arm64 =
      candidate(d.ARM64DownloadLink, d.ARM64Sha256, d.ARM64SizeBytes, "arm64");
  const downloadCandidate amd64 =
      candidate(d.AMD64DownloadLink, d.AMD64Sha256, d.AMD64SizeBytes, "amd64");
  const downloadCandidate generic =
      candidate(d.DownloadLink, d.DownloadSha256, d.DownloadSizeBytes, "");
  // Tagged amd64 although the reply gives this link no architecture of its own, so on arm64 it can
  // be recommended as a link but does not pass supportsTarget.
  const downloadCandidate exe = candidate(d.ExeDownloadLink, d.ExeSha256, d.ExeSizeBytes, "amd64");
  const std::string a = unicode::ToLower(unicode::TrimSpaceView(arch));

  // Candidates may appear twice, which is harmless because the first one with a link ends the
  // search. For darwin on arm64 the order is universal, arm64, universal, generic, arm64, amd64;
  // for windows on amd64 it is amd64, universal, generic, exe, arm64, amd64.
  std::vector<const downloadCandidate*> order;
  if (sameSystem(system, "darwin")) order.push_back(&universal);
  if (a == "amd64") order.push_back(&amd64);
  if (a == "arm64") order.push_back(&arm64);
  order.push_back(&universal);
  order.push_back(&generic);
  if (sameSystem(system, "windows")) order.push_back(&exe);
  // The last resort may be a link for the other architecture. normalizeReleaseForTarget still
  // shows that link but attaches no artifact to it.
  order.push_back(&arm64);
  order.push_back(&amd64);
  for (const downloadCandidate* c : order) {
    // Returns a copy, since the pointers in the list refer to locals of this function.
    if (!c->url.empty()) return *c;
  }
  return std::nullopt;
}

bool supportsGUIInstaller(std::string_view reply_platform, std::string_view system,
                          std::string_view link) {
  const std::string want_platform = GUIPlatformForGOOS(system);
  // The empty test must come first: for an unknown system the wanted word is empty, and a reply
  // without a platform would otherwise match it.
  if (want_platform.empty() ||
      !unicode::EqualFold(unicode::TrimSpaceView(reply_platform), want_platform)) {
    return false;
  }
  auto u = http::ParseURI(unicode::TrimSpaceView(link));
  if (!u) return false;
  if (unicode::ToLower(u->scheme()) != "https" || u->host().empty() || u->has_userinfo()) {
    return false;
  }
  // Only the path is examined, so a query such as "?file=x.exe" cannot supply the extension.
  const std::string ext = pathExtension(u->path());
  const std::string os = unicode::ToLower(unicode::TrimSpaceView(system));
  if (os == "windows") return unicode::EqualFold(ext, ".exe");
  if (os == "darwin") return unicode::EqualFold(ext, ".pkg");
  // Linux arrives here as well: it has a desktop platform word but no accepted installer type.
  return false;
}

state::UpdateRelease normalizeReleaseForTarget(std::string_view system, std::string_view arch,
                                               const latestRelease& r) {
  state::UpdateRelease out;
  // A release time that does not parse is not an error; the field just keeps its default value.
  if (std::optional<Time> t = Time::ParseRFC3339(unicode::TrimSpaceView(r.ReleaseTime))) {
    out.ReleaseTime = *t;
  }
  out.Download.UniversalDownloadLink = unicode::TrimSpace(r.DownloadDetail.UniversalDownloadLink);
  out.Download.ARM64DownloadLink = unicode::TrimSpace(r.DownloadDetail.ARM64DownloadLink);
  out.Download.AMD64DownloadLink = unicode::TrimSpace(r.DownloadDetail.AMD64DownloadLink);
  // The link and the artifact are decided separately. The link is set whenever a candidate exists,
  // while the artifact also needs a matching architecture, an accepted installer link and complete
  // integrity data.
  if (std::optional<downloadCandidate> c = recommendedDownload(system, arch, r.DownloadDetail)) {
    out.Download.Recommended = c->url;
    if (c->supportsTarget(arch) && supportsGUIInstaller(r.Platform, system, c->url)) {
      out.Download.RecommendedArtifact = c->artifact();
    }
  }
  out.Platform = unicode::TrimSpace(r.Platform);
  out.VersionCode = unicode::TrimSpace(r.VersionCode);
  out.ChangeLog = r.ChangeLog;
  out.IsForceUpgrade = r.IsForceUpgrade;
  out.ShouldGrayReleaseUpgrade = r.ShouldGrayReleaseUpgrade;
  out.VersionNum = r.VersionNum;
  return out;
}

int64_t clientVersionNum(std::string_view version) {
  const std::string build = apiutil::ClientBuildNumber(version);
  std::optional<int64_t> n = state::ParseDecimalInt64(unicode::TrimSpaceView(build));
  // Negative numbers are folded into 0 along with unreadable ones, so callers can treat 0 as the
  // single value for an unknown build.
  if (!n || *n < 0) return 0;
  return *n;
}

// Passed to the fallback as its stop test: these errors concern the request itself, so asking
// another base URL would not help.
bool isTerminalLatestReleaseError(const Error& err) {
  return errors::Is(err, ErrInvalidInput) || errors::Is(err, ErrNotFound) ||
         errors::Is(err, ErrRateLimited) || apiutil::IsTerminalAPIClientError(err);
}

void applyUpdateStatusToState(state::UpdateState& stored, const state::UpdateStatus& s) {
  // Worked out before the assignment below replaces the fields it reads. If the stored latest
  // number is 120 and the check finds 121, the last notice number returns to 0 and its time to the
  // default, so the new release starts with no notice recorded.
  const bool same_release =
      unicode::TrimSpace(stored.CurrentVersion) == unicode::TrimSpace(s.CurrentVersion) &&
      stored.LatestVersionNum == s.Latest.VersionNum;
  stored = state::UpdateState{
      .Platform = s.Platform,
      .CurrentVersion = s.CurrentVersion,
      .CurrentVersionNum = s.CurrentVersionNum,
      .LatestVersionCode = s.Latest.VersionCode,
      .LatestVersionNum = s.Latest.VersionNum,
      .RecommendedDownload = s.Latest.Download.Recommended,
      .IsForceUpgrade = s.Latest.IsForceUpgrade,
      .ShouldGrayReleaseUpgrade = s.Latest.ShouldGrayReleaseUpgrade,
      .LastCheckedAt = s.CheckedAt,
      .LastNoticeVersionNum = same_release ? stored.LastNoticeVersionNum : 0,
      .LastNotifiedAt = same_release ? stored.LastNotifiedAt : Time(),
  };
}

// Chooses the platform, loads the state, tries the base URLs in turn and, unless told otherwise,
// stores the answer. Each failure before the update returns early, so the stored update record
// keeps its earlier content.
awaitable<Result<state::UpdateStatus>> CheckWithOptions(Context ctx, const apiutil::BackendEnv& env,
                                                        state::Store* store, CheckOptions opts) {
  std::string platform = unicode::TrimSpace(opts.platform);
  if (platform.empty()) platform = PlatformForGOOS(RunningGOOS());
  if (platform.empty()) {
    co_return Fail(errors::Errorf("%w: update check is not supported on %s",
                                  ErrControlRouteNotImplemented, RunningGOOS()));
  }
  Result<state::PersistentState> loaded = state::LoadWithDeviceID(store);
  if (!loaded) co_return Fail(loaded.error());
  // A snapshot for building the requests. It is not written back: the later update changes the
  // state that the store hands to its callback.
  const state::PersistentState st = std::move(*loaded);
  const std::vector<std::string> bases = apiutil::ResolveAPIBaseURLs(env, opts.api_base_urls, st);
  if (bases.empty()) co_return Fail(apiutil::ErrNoAPIBaseURL);
  const Target target = opts.target.value_or(RunningTarget());
  const std::string version = opts.current_version;

  // Captures by reference, which holds because this coroutine's frame stays alive while it awaits
  // the fallback. The clock is read once per attempt, so CheckedAt belongs to the attempt that
  // answered and not to the start of the check.
  apiutil::RequestFunc<checkAnswer> attempt =
      [&](Context actx, http::Client& client, std::string base) -> awaitable<Result<checkAnswer>> {
    return doCheck(std::move(actx), client, std::move(base), version, platform, target, st,
                   env.clock.Now());
  };
  Result<checkAnswer> answer = co_await apiutil::DoWithAPIBaseURLFallback<checkAnswer>(
      ctx, env, bases, opts.limits.value_or(apiutil::DefaultAPIBaseURLFallbackConfig()),
      isTerminalLatestReleaseError, attempt);
  if (!answer) co_return Fail(answer.error());
  if (opts.do_not_persist) co_return std::move(answer->status);

  // Refers into answer, so the status may be moved out only after the store update has used it.
  const state::UpdateStatus& result = answer->status;
  const std::string answering = answer->base_url;
  Result<state::PersistentState> saved = store->UpdateWithHooks(
      [&](state::PersistentState& s) -> Status {
        applyUpdateStatusToState(s.Update, result);
        // Replaces the stored base URL only on request and only when the answering one is not
        // blank. The merge keeps the domains already stored.
        if (opts.remember_answering_base_url && !unicode::TrimSpace(answering).empty()) {
          s.APIBaseURL = answering;
          s.APIDomains = apiutil::MergeAPIBaseURLs(answering, s.APIDomains);
        }
        return {};
      },
      nullptr, nullptr);
  // A failed save is reported as the check's error, so the caller does not receive the status even
  // though the backend answered.
  if (!saved) co_return Fail(saved.error());
  co_return std::move(answer->status);
}

}  // namespace velto::update
