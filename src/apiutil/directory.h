// The API domain directory: further base URLs that the service publishes, fetched at most once a
// day from the backend itself or, when no base URL gives it, from a directory address outside the
// backend. The directory is sealed (nodedata.h) but not authenticated, so its entries are outside
// input: only https base URLs on public names or addresses are kept.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/worker_group.h"
#include "http/http.h"
#include "state/persistent_state.h"

namespace velto::state {
class Store;
}

namespace velto::apiutil {

// The largest directory body accepted.
inline constexpr size_t kMaxDirectoryBody = size_t{2} << 20;

// Fresh when at most 24 hours old, or up to 24 hours in the future; a zero time is stale.
bool apiDomainsCDNFresh(Time updated_at, Time now);
// "VELTO_HTTP_FETCH_USER_AGENT", else a common desktop browser's.
std::string HTTPFetchUserAgent();
// Whether "VELTO_DISABLE_API_DOMAINS_CDN" holds anything but blanks.
bool apiDomainsCDNDisabled();

// An https base URL with a safe host, no credentials, query or fragment; its canonical text.
std::pair<std::string, bool> normalizeRemoteAPIBaseURL(std::string_view text);
// "localhost" names, and loopback, private, unspecified, link-local and multicast addresses.
bool unsafeAPIBaseHost(std::string_view host);
// The safe fetched entries, then the safe existing ones, de-duplicated.
std::vector<std::string> mergeRemoteAPIDomains(const std::vector<std::string>& fetched,
                                               const std::vector<std::string>& existing);

// The body of either source: {"data": sealed {"api": [base URL, ...]}}.
Result<std::vector<std::string>> parseAPIDomainsCDNResponse(std::string_view body);
// Sends req and reads its directory reply; source names the URL in an APIError.
boost::asio::awaitable<Result<std::vector<std::string>>> readAPIDomainsResponse(
    Context ctx, http::Client& client, http::Request req, std::string source);
// The directory address outside the backend.
boost::asio::awaitable<Result<std::vector<std::string>>> fetchAPIDomainsCDN(Context ctx);
// Both sources, the backend's first.
boost::asio::awaitable<Result<std::vector<std::string>>> fetchAPIDomains(Context ctx,
                                                                         state::PersistentState st);
// One refresh when the stored directory is stale.
boost::asio::awaitable<Status> RefreshAPIDomainsCDNIfStale(Context ctx, state::Store* store);

// The base URLs the directory fetch walks; ResolveAPIBaseURLs with no explicit list.
extern std::function<std::vector<std::string>(const state::PersistentState&)>
    resolveAPIBaseURLsForState;
// The program's version, sent as the client version of the directory request.
extern std::function<std::string()> programVersion;

// Starts one background refresh on a thread of `workers` and returns at once; refreshes of the
// whole process run one at a time. Nothing happens when the refresh is off or store is null.
void PrefetchAPIDomainsCDNInBackground(WorkerGroup& workers, const Context& ctx,
                                       state::Store* store);
// Starts the hourly loop on a thread of `workers` (no refresh at its start); it ends with ctx.
void RunAPIDomainsCDNRefreshLoop(WorkerGroup& workers, const Context& ctx, state::Store* store,
                                 Clock& clock = SystemClock::Default());

}  // namespace velto::apiutil
