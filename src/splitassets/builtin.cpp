// The built-in split lists' download: one list at a time into its ".validate" file, checked, then
// renamed over the list.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "apiutil/backend_env.h"
#include "apiutil/directory.h"
#include "apiutil/frame.h"
#include "asset/asset.h"
#include "base/async_sync.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/unicode.h"
#include "defaults/defaults.h"
#include "engine/split/compile.h"
#include "http/http.h"
#include "platform/file/atomic_file.h"
#include "splitassets/splitassets.h"

namespace velto::splitassets {

namespace {

namespace fs = std::filesystem;

constexpr Duration kDownloadLimit = std::chrono::seconds(60);

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? unicode::TrimSpace(v) : std::string();
}

// The process-wide single-flight slot.
AsyncMutex& fetchSlot() {
  static AsyncMutex slot;
  return slot;
}

void removeQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

boost::asio::awaitable<Status> fetchBuiltinList(const Context& ctx, http::Client& client,
                                                const std::string& url, const std::string& dest,
                                                std::string_view file, std::string user_agent) {
  const std::string validate_file = dest + ".validate";
  removeQuietly(validate_file);
  struct Cleanup {
    std::string path;
    ~Cleanup() { removeQuietly(path); }
  } cleanup{validate_file};
  Status st = co_await asset::FetchHTTPTextToFileAtomicValidated(ctx, client, url, validate_file,
                                                                 std::move(user_agent), nullptr);
  if (!st) co_return st;
  Result<std::string> content = platform::ReadFile(validate_file);
  if (!content) co_return Fail(content.error());
  if (Status v = validateBuiltinList(file, *content); !v) co_return v;
  if (Error e = ctx.Err()) co_return Fail(e);
  std::error_code ec;
  fs::rename(validate_file, dest, ec);
  if (ec) {
    co_return Fail(Error::FromCode(ec, "rename " + validate_file + " " + dest));
  }
  co_return Status{};
}

}  // namespace

bool builtinListFetchDisabled() { return !Env("VELTO_DISABLE_SPLIT_ACL_FETCH").empty(); }

std::string builtinListsBaseURL() {
  std::string base = Env("VELTO_ACL_FILES_BASE_URL");
  if (!base.empty()) return base;
  return "https://" + std::string(defaults::kACLFilesHost) + "/VeltoAdmin/acl-files";
}

std::string builtinListURL(std::string_view base, std::string_view file) {
  std::string b = unicode::TrimSpace(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b + "/" + std::string(file);
}

bool anyBuiltinListStale(Time now, const config::Paths& paths) {
  for (std::string_view file : config::kSplitBuiltinLists) {
    if (asset::StaleOrMissing(config::BuiltinListFile(file, paths), kBuiltinListMaxAge, now)) {
      return true;
    }
  }
  return false;
}

Status validateBuiltinList(std::string_view file, std::string_view content) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t end = content.find('\n', start);
    lines.emplace_back(content.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  Result<split::CompiledDomainList> c = split::CompileDomainMatcher(file, lines);
  if (!c) return Fail(errors::Errorf("validate split ACL list %s: %w", file, c.error()));
  return {};
}

void PrefetchBuiltinListsIfStaleInBackground(asset::RefreshGroup* group,
                                             const apiutil::BackendEnv* env,
                                             const config::Paths& paths,
                                             std::function<void()> notify) {
  if (group == nullptr || env == nullptr || builtinListFetchDisabled()) return;
  if (!anyBuiltinListStale(env->clock.Now(), paths)) return;
  group->Start(
      config::SplitBuiltinListsDir(paths),
      [env, paths](Context ctx) {
        return TryFetchBuiltinListsIfStale(std::move(ctx), *env, paths);
      },
      std::move(notify));
}

boost::asio::awaitable<Result<bool>> TryFetchBuiltinListsIfStale(Context ctx,
                                                                 const apiutil::BackendEnv& env,
                                                                 config::Paths paths) {
  AsyncMutex::Guard slot = co_await fetchSlot().Lock(ctx);
  if (!slot.owns_lock()) co_return Fail(ctx.Err());
  if (Error e = ctx.Err()) co_return Fail(e);
  if (builtinListFetchDisabled() || !anyBuiltinListStale(env.clock.Now(), paths)) co_return false;
  if (Status s = config::EnsurePaths(paths); !s) co_return Fail(s.error());
  http::Client client = apiutil::NewDirectHTTPClient(env, kDownloadLimit);
  const std::string base = builtinListsBaseURL();
  const std::string user_agent = apiutil::HTTPFetchUserAgent(env);
  const Time now = env.clock.Now();
  bool changed = false;
  Error failed;
  for (std::string_view file : config::kSplitBuiltinLists) {
    const std::string dest = config::BuiltinListFile(file, paths);
    if (!asset::StaleOrMissing(dest, kBuiltinListMaxAge, now)) continue;
    Status st =
        co_await fetchBuiltinList(ctx, client, builtinListURL(base, file), dest, file, user_agent);
    if (!st) {
      failed = errors::Errorf("fetch split ACL list %s: %w", file, st.error());
      break;
    }
    changed = true;
  }
  client.CloseIdleConnections();
  if (failed) co_return Fail(failed);
  co_return changed;
}

}  // namespace velto::splitassets
