// The built-in split lists ("ads.list", "cn.list", "gfw.list", "malicious.list"): the daemon keeps
// downloaded copies under the configuration directory (config::BuiltinListFile) and refreshes
// them from the ACL file endpoint once they are a day old. A download replaces a list only after
// it compiled as a domain list, and only by renaming the checked file over it.
//
//   PrefetchBuiltinListsIfStaleInBackground(group, &env, paths, [] { reloadSplit(); });
//
// Threads: every function may be called from any thread. One fetch of the lists runs at a time in
// the process (a process-wide single-flight slot, waited for with the caller's context).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "config/config.h"

namespace velto::apiutil {
struct BackendEnv;
}
namespace velto::asset {
class RefreshGroup;
}
namespace velto::http {
class Client;
}

namespace velto::splitassets {

// A list is stale when its file is missing or older than this.
inline constexpr Duration kBuiltinListMaxAge = std::chrono::hours(24);

// "VELTO_DISABLE_SPLIT_ACL_FETCH" holds anything but white space.
bool builtinListFetchDisabled();
// "VELTO_ACL_FILES_BASE_URL" trimmed when not blank, else "https://<ACL
// host>/VeltoAdmin/acl-files".
std::string builtinListsBaseURL();
// The base trimmed of white space and every trailing "/", then "/" and the file name.
std::string builtinListURL(std::string_view base, std::string_view file);
// Whether any of the four lists is stale at now.
bool anyBuiltinListStale(Time now, const config::Paths& paths);
// The content split at "\n" compiles as a domain list named by the file name; else
// "validate split ACL list %s: %w".
Status validateBuiltinList(std::string_view file, std::string_view content);

// Starts a refresh job on the group (keyed by the lists' directory) when a list is stale; nothing
// without a group or an environment, or with downloads switched off. `notify` (when given) runs
// after a job that replaced a list. The environment must outlive the group's jobs.
void PrefetchBuiltinListsIfStaleInBackground(asset::RefreshGroup* group,
                                             const apiutil::BackendEnv* env,
                                             const config::Paths& paths,
                                             std::function<void()> notify);
// The refresh: every stale list downloaded, checked and renamed into place, in order; the first
// failure ("fetch split ACL list %s: %w") ends it, lists replaced before it stay. (replaced any,
// error); the context's error when it ended while waiting for the slot.
boost::asio::awaitable<Result<bool>> TryFetchBuiltinListsIfStale(Context ctx,
                                                                 const apiutil::BackendEnv& env,
                                                                 config::Paths paths);

}  // namespace velto::splitassets
