// The background fetchers of the GFW list and of the regional IP zones. Each download runs as a
// job of the control service's refresh group, keyed by the file it replaces, and only when the
// local copy is missing or older than 24 hours.
#include <cstdlib>

#include "apiutil/directory.h"
#include "apiutil/frame.h"
#include "asset/asset.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/unicode.h"
#include "http/http.h"
#include "pac/internal.h"

namespace velto::pac {

namespace {

// Both the prefetch functions and the jobs they start test age against this one value, so a job
// agrees with the check that queued it unless time has passed or the file has changed in between.
constexpr Duration kMaxAge = std::chrono::hours(24);
constexpr Duration kDownloadLimit = std::chrono::seconds(60);
// Larger than any list or zone we know of by far; a body past it is not a list.
constexpr size_t kMaxDownload = size_t{16} << 20;

// Download sources. They are deployment configuration: a build for another service sets its own.
constexpr std::string_view kDefaultGFWListURL =
    "https://acl.veltovpn.com/VeltoAdmin/acl-files/gfwlist.txt";
// aggregatedURL puts the country code where "%s" stands, so "de" ends in "/de-aggregated.zone".
// The code "cn" does not reach these two formats: regionalZoneURL answers it from the complete
// URLs below, which hold no "%s".
constexpr std::string_view kDefaultIPv4ZoneFormat =
    "https://www.ipdeny.com/ipblocks/data/aggregated/%s-aggregated.zone";
constexpr std::string_view kDefaultIPv6ZoneFormat =
    "https://www.ipdeny.com/ipv6/ipaddresses/aggregated/%s-aggregated.zone";
constexpr std::string_view kDefaultCNIPv4ZoneURL =
    "https://raw.githubusercontent.com/gaoyifan/china-operator-ip/ip-lists/china.txt";
constexpr std::string_view kDefaultCNIPv6ZoneURL =
    "https://raw.githubusercontent.com/gaoyifan/china-operator-ip/ip-lists/china6.txt";

// Unset and set-but-empty both come back as an empty string, so callers can't tell them apart. The
// null test is needed because a std::string must not be built from a null pointer.
std::string RawEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
std::string TrimmedEnv(const char* name) { return unicode::TrimSpace(RawEnv(name)); }

// Trimmed first, so a value of blanks alone leaves the list download on, unlike the zone switch
// below.
bool GFWListFetchDisabled() { return !TrimmedEnv("VELTO_DISABLE_GFWLIST_FETCH").empty(); }
// Any value at all, blanks included, turns zone downloads off.
bool ZoneFetchDisabled() { return !RawEnv("VELTO_DISABLE_IPDENY_FETCH").empty(); }

// Applying it twice changes nothing, so each function here normalizes its own input even when the
// caller already did: " DE " and "de" lead to the same file and URL.
std::string Normalized(std::string_view code) { return unicode::ToLower(unicode::TrimSpace(code)); }

// Moves the first callback out, so a second call on the same vector must not count on finding it
// again. Later entries are never used, and an empty vector or an empty first function gives an
// empty Notify.
asset::RefreshGroup::Notify First(std::vector<std::function<void()>>& notify) {
  if (notify.empty() || !notify.front()) return nullptr;
  return std::move(notify.front());
}

// A GFW list line that is a rule: not blank, no comment, no header.
bool IsRuleLine(std::string_view line) {
  // Trimming comes before the test of the first character, so an indented "! note" still counts as
  // a comment; the empty check guards t[0].
  std::string t = unicode::TrimSpace(line);
  return !t.empty() && t[0] != '!' && t[0] != '[';
}

}  // namespace

// Reads the whole stream before accepting it. A body of "[AutoProxy]" and "! note" is clean text
// but fails with zero rules; one more line such as "||example.com" makes it pass.
Status validateGFWList(std::istream& in) {
  detail::LineReader lines(in);
  std::string line;
  int number = 0, rules = 0;
  while (lines.Next(line)) {
    ++number;
    for (char ch : line) {
      // Where char is signed, a UTF-8 byte such as 0xe4 would be negative and compare below 0x20,
      // so comments in other scripts would be refused as control bytes.
      const unsigned char c = static_cast<unsigned char>(ch);
      // Lines are split at the line feed only, so a list with CRLF endings still carries "\r" at
      // the end of each line and has to be let through.
      if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7f) {
        return Fail(errors::Errorf("gfwlist is not text: byte 0x%02x on line %d", c, number));
      }
    }
    if (IsRuleLine(line)) ++rules;
  }
  // Next returns false at the end of input and on a failure alike. Without this check before the
  // rule count, a list cut short by a read error could pass on the rules seen so far.
  if (lines.err()) return Fail(errors::Errorf("scan gfwlist: %w", lines.err()));
  if (rules == 0) return Fail(Error::New("gfwlist holds no rule"));
  return {};
}

void PrefetchGfwlistIfStaleInBackground(asset::RefreshGroup* group, const apiutil::BackendEnv* env,
                                        std::vector<std::function<void()>> notify,
                                        const config::Paths& paths) {
  if (!group || !env || GFWListFetchDisabled()) return;
  const std::string file = config::ProxyGFWListFile(paths);
  if (!asset::StaleOrMissing(file, kMaxAge, env->clock.Now())) return;
  // The job may run after this function has returned, so it holds its own copy of the paths; the
  // environment is held only as a pointer.
  group->Start(
      file,
      [env, paths](Context ctx) { return tryFetchGfwlistIfStale(std::move(ctx), *env, paths); },
      First(notify));
}

// The coroutine's frame keeps its own ctx and paths across the suspension, but env is a reference
// and must stay alive until the job ends.
boost::asio::awaitable<Result<bool>> tryFetchGfwlistIfStale(Context ctx,
                                                            const apiutil::BackendEnv& env,
                                                            config::Paths paths) {
  if (Error e = ctx.Err()) co_return Fail(e);
  const std::string file = config::ProxyGFWListFile(paths);
  // Repeats the prefetch test because the file may have been refreshed between queueing and
  // running. False means that nothing was replaced, which is not an error.
  if (GFWListFetchDisabled() || !asset::StaleOrMissing(file, kMaxAge, env.clock.Now())) {
    co_return false;
  }
  if (Status s = config::EnsurePaths(paths); !s) co_return Fail(s.error());
  std::string url = TrimmedEnv("VELTO_GFWLIST_URL");
  if (url.empty()) url = std::string(kDefaultGFWListURL);
  http::Client client = apiutil::NewDirectHTTPClient(env, kDownloadLimit);
  asset::Validator validate = validateGFWList;
  std::string user_agent = zoneFetchUserAgent(env);
  Status st = co_await asset::FetchHTTPTextToFileAtomicValidated(ctx, client, url, file, user_agent,
                                                                 validate, kMaxDownload);
  // Runs before the status is looked at, so the client's idle connections are closed after a
  // failed download too.
  client.CloseIdleConnections();
  if (!st) co_return Fail(st.error());
  co_return true;
}

// The size counts bytes, so a single two-byte UTF-8 letter gets past it and is stopped by the a to
// z ranges. Since the code becomes part of a file name and a URL, this test also keeps "/" and "."
// out of what the zone jobs build.
bool IsIpdenyTwoLetterCountryCode(std::string_view text) {
  const std::string code = Normalized(text);
  return code.size() == 2 && code[0] >= 'a' && code[0] <= 'z' && code[1] >= 'a' && code[1] <= 'z';
}

// Puts the code in exactly as given, so callers normalize it first. Both families share one file
// name and differ only in the directory.
std::string regionalZonePath(std::string_view code, std::string_view family,
                             const config::Paths& paths) {
  const std::string dir =
      family == "ipv6" ? config::ProxyZoneIPv6Dir(paths) : config::ProxyZoneIPv4Dir(paths);
  return dir + "/" + std::string(code) + "-aggregated.zone";
}

bool shouldFetchIPvdenyAggregated(std::string_view code_in, const config::Paths& paths, Time now) {
  if (ZoneFetchDisabled() || !IsIpdenyTwoLetterCountryCode(code_in)) return false;
  const std::string code = Normalized(code_in);
  // One due family is enough: an IPv4 file 2 hours old beside an IPv6 file 25 hours old gives
  // true.
  return asset::StaleOrMissing(regionalZonePath(code, "ipv4", paths), kMaxAge, now) ||
         asset::StaleOrMissing(regionalZonePath(code, "ipv6", paths), kMaxAge, now);
}

void PrefetchRegionalZonesFromIPvdenyInBackground(asset::RefreshGroup* group,
                                                  const apiutil::BackendEnv* env,
                                                  std::string_view region,
                                                  std::vector<std::function<void()>> notify,
                                                  const config::Paths& paths) {
  if (!group || !env) return;
  const std::string code = Normalized(region);
  if (!shouldFetchIPvdenyAggregated(code, paths, env->clock.Now())) return;
  // Taken once, before the loop, because First empties its source. Each job then gets a copy, so
  // the callback can run twice for one region, once per family replaced.
  asset::RefreshGroup::Notify first = First(notify);
  // Both families are asked for; the job of a fresh one ends at once.
  for (const char* family : {"ipv4", "ipv6"}) {
    group->Start(
        regionalZonePath(code, family, paths),
        [env, code, family = std::string(family), paths](Context ctx) {
          return tryFetchRegionalZoneFamily(std::move(ctx), *env, code, family, paths);
        },
        first);
  }
}

boost::asio::awaitable<Result<bool>> tryFetchRegionalZoneFamily(Context ctx,
                                                                const apiutil::BackendEnv& env,
                                                                std::string code_in,
                                                                std::string family,
                                                                config::Paths paths) {
  if (Error e = ctx.Err()) co_return Fail(e);
  const std::string code = Normalized(code_in);
  const std::string file = regionalZonePath(code, family, paths);
  // Looks at this family's file only, which is how the job of a still fresh family ends without a
  // download when the other one caused the prefetch.
  if (ZoneFetchDisabled() || !IsIpdenyTwoLetterCountryCode(code) ||
      !asset::StaleOrMissing(file, kMaxAge, env.clock.Now())) {
    co_return false;
  }
  if (Status s = config::EnsurePaths(paths); !s) co_return Fail(s.error());
  // Used only in error texts, which then read like "china operator ipv4 zone fetch: ...".
  const std::string source = code == "cn" ? "china operator" : "ipdeny";
  Result<std::string> url = regionalZoneURL(code, family);
  if (!url) {
    co_return Fail(errors::Errorf("%s %s zone fetch: %w", source, family, url.error()));
  }
  http::Client client = apiutil::NewDirectHTTPClient(env, kDownloadLimit);
  // Binds the family, so a body with prefixes of the other family is refused before it can replace
  // this family's file.
  asset::Validator validate = [family](std::istream& in) {
    return validateRegionalZone(in, family);
  };
  std::string user_agent = zoneFetchUserAgent(env);
  Status st = co_await asset::FetchHTTPTextToFileAtomicValidated(
      ctx, client, *url, file, user_agent, validate, kMaxDownload);
  client.CloseIdleConnections();
  if (!st) co_return Fail(errors::Errorf("%s %s zone fetch: %w", source, family, st.error()));
  co_return true;
}

// For "cn" the environment may give a whole URL, used as it stands without looking for "%s"; for
// other codes it may give a format that aggregatedURL checks and fills.
Result<std::string> regionalZoneURL(std::string_view code_in, std::string_view family) {
  const std::string code = Normalized(code_in);
  if (family == "ipv4") {
    if (code == "cn") {
      std::string url = TrimmedEnv("VELTO_CN_IPV4_ZONE_URL");
      return url.empty() ? std::string(kDefaultCNIPv4ZoneURL) : url;
    }
    return aggregatedURL(RawEnv("VELTO_IPDENY_V4_AGGREGATED_URL_FMT"), kDefaultIPv4ZoneFormat,
                         code);
  }
  if (family == "ipv6") {
    if (code == "cn") {
      std::string url = TrimmedEnv("VELTO_CN_IPV6_ZONE_URL");
      return url.empty() ? std::string(kDefaultCNIPv6ZoneURL) : url;
    }
    return aggregatedURL(RawEnv("VELTO_IPDENY_V6_AGGREGATED_URL_FMT"), kDefaultIPv6ZoneFormat,
                         code);
  }
  return std::string();
}

// The one "%s" is replaced as plain text: a format from the environment is not a printf format,
// and its other "%" sequences are the URL's own percent escapes.
Result<std::string> aggregatedURL(std::string_view env_format, std::string_view default_format,
                                  std::string_view code) {
  std::string format(unicode::TrimSpace(env_format).empty() ? default_format : env_format);
  // The second search starts just past the first match, so "a/%s/%s" is refused as well as a
  // format with none. "%2F" does not match, and "z%2F%s.zone" with "de" becomes "z%2Fde.zone".
  size_t at = format.find("%s");
  if (at == std::string::npos || format.find("%s", at + 2) != std::string::npos) {
    return Fail(errors::Errorf("zone URL format %q must hold exactly one %%s", format));
  }
  return format.replace(at, 2, code);
}

std::string zoneFetchUserAgent(const apiutil::BackendEnv& env) {
  // Despite the variable's name, the GFW list job sends this User-Agent too.
  if (std::string ua = TrimmedEnv("VELTO_IPDENY_USER_AGENT"); !ua.empty()) return ua;
  return apiutil::HTTPFetchUserAgent(env);
}

}  // namespace velto::pac
