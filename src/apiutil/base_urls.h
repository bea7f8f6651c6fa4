// The ordered list of base URLs one backend operation walks: what the caller names, the user's
// base URL, the one that answered last, the primary ones, the learned and fallback ones with the
// current date candidates woven in, then the historical date candidates. Also the check of a base
// URL the user enters.
//
// Bearer tokens and passwords must never travel in the clear, so the list holds https base URLs
// only, plus plain http ones whose host is the loopback (a local test or relay).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apiutil/backend_env.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "state/persistent_state.h"

namespace velto::apiutil {

using ShuffleFunc = std::function<std::vector<std::string>(const std::vector<std::string>&)>;

// The first base URL (when not blank) and the list, normalised (no scheme added) and de-duplicated.
std::vector<std::string> MergeAPIBaseURLs(std::string_view first,
                                          const std::vector<std::string>& list);
// Each entry normalised with normalizeBaseURL; the first of each non-empty text kept.
std::vector<std::string> dedupeBaseURLs(const std::vector<std::string>& list);
// Appends each candidate, normalised with NormalizeAPIBaseURL, that is usable and not yet seen.
void appendUniqueBaseURLs(std::vector<std::string>& out, const std::vector<std::string>& candidates,
                          std::set<std::string>& seen);
// A shuffled copy, from the process-wide pseudo-random source.
std::vector<std::string> shuffleAPIBaseURLs(const std::vector<std::string>& list);
// A uniform index below n (n > 0) from the same source; safe from any thread.
uint64_t RandomIndex(uint64_t n);

// Whether a normalised base URL may carry credentials: https, or http to a loopback host.
bool secureAPIBaseURL(std::string_view url);
// "localhost", a name under ".localhost", or a loopback address literal.
bool isLoopbackHost(std::string_view host);

// The list for one operation at the environment's current time, with shuffling; the built-in and
// date-derived groups are the environment's.
std::vector<std::string> ResolveAPIBaseURLs(const BackendEnv& env,
                                            const std::vector<std::string>& explicit_urls,
                                            const state::PersistentState& st);
// The same at `now`; with an empty shuffle every group keeps its order.
std::vector<std::string> resolveAPIBaseURLsAtWithShuffle(
    const BackendEnv& env, const std::vector<std::string>& explicit_urls, Time now,
    const ShuffleFunc& shuffle, const state::PersistentState& st);

// Checks a base URL the user enters by asking it for the build version; returns it normalised.
// Every refusal is invalid input; one of an address that does not answer as a backend (no
// reply, or a status outside 2xx) names the address as given, unredacted, for its caller.
boost::asio::awaitable<Result<std::string>> ValidateAPIBaseURL(Context ctx, const BackendEnv& env,
                                                               std::string text,
                                                               std::string client_version,
                                                               std::string device_id);

}  // namespace velto::apiutil
