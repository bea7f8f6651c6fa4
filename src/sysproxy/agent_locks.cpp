// The per-user lock files: one agent per user (the instance lock) and one writer of the user's
// settings at a time (the writer lock). Both lock byte 0 of an empty file that is never removed.
#include <system_error>

#include "base/format.h"
#include "platform/file/atomic_file.h"
#include "sysproxy/agent.h"

namespace velto::sysproxy {

namespace {
constexpr Duration kLockRetry = std::chrono::milliseconds(100);
}  // namespace

bool isLockHeldElsewhere(const Error& err) {
  return errors::CodeOf(err) == std::errc::resource_unavailable_try_again;
}

Result<platform::FileLock> windowsSystemProxyFileLock::take(const Context* ctx,
                                                            Clock* clock) const {
  Result<platform::FileLock> f = platform::FileLock::Open(path_);
  if (!f) {
    return Fail(errors::Errorf("open system proxy lock %s: %w", path_.native(), f.error()));
  }
  for (;;) {
    Status st = f->TryLock();
    if (st) return f;
    if (!isLockHeldElsewhere(st.error()) || ctx == nullptr) {
      return Fail(errors::Errorf("acquire system proxy lock %s: %w", path_.native(), st.error()));
    }
    // The file closes with f, on every way out.
    if (Status slept = SleepOn(*ctx, *clock, kLockRetry); !slept) return Fail(slept.error());
  }
}

Result<platform::FileLock> windowsSystemProxyFileLock::TryLock() const {
  return take(nullptr, nullptr);
}

Result<platform::FileLock> windowsSystemProxyFileLock::Lock(const Context& ctx,
                                                            Clock& clock) const {
  if (Error e = ctx.Err()) return Fail(e);
  return take(&ctx, &clock);
}

Status windowsSystemProxyFileLock::WithLock(const Context& ctx, Clock& clock,
                                            const std::function<Status(const Context&)>& fn) const {
  Result<platform::FileLock> held = Lock(ctx, clock);
  if (!held) return Fail(held.error());
  return fn(ctx);
}

Result<std::filesystem::path> userAgentStateDir() {
  Result<std::string> cache = config::runtimeRootDir();
  if (!cache) return Fail(errors::Errorf("resolve user cache dir: %w", cache.error()));
  std::filesystem::path dir = std::filesystem::path(*cache) / "VeltoCLI";
  if (Status st = platform::EnsureDir(dir, 0700); !st) {
    return Fail(errors::Errorf("create user-agent state dir: %w", st.error()));
  }
  return dir;
}

Result<windowsSystemProxyUserAgentLocks> newWindowsSystemProxyUserAgentLocks(
    const std::filesystem::path& dir_in) {
  std::filesystem::path dir = dir_in;
  if (dir.empty()) {
    Result<std::filesystem::path> d = userAgentStateDir();
    if (!d) return Fail(d.error());
    dir = *d;
  } else if (Status st = platform::EnsureDir(dir, 0700); !st) {
    return Fail(errors::Errorf("create user-agent state dir: %w", st.error()));
  }
  return windowsSystemProxyUserAgentLocks{
      .instance = windowsSystemProxyFileLock(dir / "system-proxy-agent.lock"),
      .writer = windowsSystemProxyFileLock(dir / "system-proxy.lock")};
}

Status withSystemProxyUserAgentWriterLock(const Context& ctx, Clock& clock,
                                          const std::function<Status(const Context&)>& fn) {
  if (!fn) return {};
  Result<windowsSystemProxyUserAgentLocks> locks = newWindowsSystemProxyUserAgentLocks();
  if (!locks) return Fail(locks.error());
  return locks->writer.WithLock(ctx, clock, fn);
}

}  // namespace velto::sysproxy
