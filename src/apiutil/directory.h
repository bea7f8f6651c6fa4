// The API domain directory: further base URLs that the service publishes, fetched at most once a
// day from the backend itself or, when no base URL gives it, from a directory address outside the
// backend. The directory is sealed (nodedata.h) but not authenticated, so its entries are outside
// input: only https base URLs on public names or addresses are kept.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiutil/backend_env.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log_func.h"
#include "base/time.h"
#include "base/worker_group.h"
#include "state/persistent_state.h"

namespace velto::http {
class Client;
struct Request;
}  // namespace velto::http

namespace velto::state {
class Store;
}

namespace velto::apiutil {

// The largest directory body accepted.
inline constexpr size_t kMaxDirectoryBody = size_t{2} << 20;

// Fresh when at most 24 hours old, or up to 24 hours in the future; a zero time is stale.
bool apiDomainsCDNFresh(Time updated_at, Time now);
// The environment's fetch User-Agent, else a common desktop browser's.
std::string HTTPFetchUserAgent(const BackendEnv& env);
// Whether the environment turns the directory refresh off.
bool apiDomainsCDNDisabled(const BackendEnv& env);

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
// The directory address outside the backend: the environment's, else the configured one, else
// the built-in one.
boost::asio::awaitable<Result<std::vector<std::string>>> fetchAPIDomainsCDN(Context ctx,
                                                                            const BackendEnv& env);
// Both sources, the backend's first.
boost::asio::awaitable<Result<std::vector<std::string>>> fetchAPIDomains(Context ctx,
                                                                         const BackendEnv& env,
                                                                         state::PersistentState st);
// One refresh when the stored directory is stale at the environment's current time.
boost::asio::awaitable<Status> RefreshAPIDomainsCDNIfStale(Context ctx, const BackendEnv& env,
                                                           state::Store* store);

// The program's version, sent as the client version of the directory request: a leaf seam bound
// to the built-in version. A test puts a fixed version there.
extern std::function<std::string()> programVersion;

// The directory's background refresh of one owner: refreshes start as coroutine workers of the
// owner's group on its executor, run one at a time (a refresh asked for while one runs waits for
// it), and take their time and limits from the owner's environment.
//
// Ownership: the owner (the control service) builds one beside its environment, store and worker
// group, all of which must outlive it; it destroys it only after its group's workers have ended.
// Threads: the methods may be called from any thread; the refreshes run on `ex`, which must be a
// strand or a single-threaded executor.
class APIDomainsRefresh {
 public:
  // `log` is the owner's log (level "ERROR" and the message).
  APIDomainsRefresh(const BackendEnv& env, state::Store* store, WorkerGroup& workers,
                    boost::asio::any_io_executor ex, LogFunc log);
  APIDomainsRefresh(const APIDomainsRefresh&) = delete;
  APIDomainsRefresh& operator=(const APIDomainsRefresh&) = delete;

  // Asks for one refresh within 40 s and returns at once; nothing happens when the refresh is
  // off, the store is null or the group admits no more workers. The result is not reported.
  void PrefetchAPIDomainsCDNInBackground(const Context& ctx);
  // Starts the hourly loop as a worker (no refresh at its start); it ends with ctx or the group.
  void RunAPIDomainsCDNRefreshLoop(const Context& ctx);

 private:
  boost::asio::awaitable<void> refreshQueued(Context group_ctx);
  boost::asio::awaitable<void> loop(Context ctx, Context group_ctx);
  void log(std::string_view message);

  const BackendEnv& env_;
  state::Store* const store_;
  WorkerGroup& workers_;
  const boost::asio::any_io_executor ex_;
  const LogFunc log_;
  std::mutex mu_;
  std::deque<Context> queued_;  // guarded by mu_: the contexts of refreshes asked for
  bool running_ = false;        // guarded by mu_: a worker is draining queued_
};

}  // namespace velto::apiutil
