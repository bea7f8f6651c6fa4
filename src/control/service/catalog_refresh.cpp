// Keeping the stored server catalog current: the start-up refresh, the hourly due check, the
// refreshes other operations request (merged while one is scheduled), the manual refresh and the
// favourite changes. At most one refresh runs at a time: whoever holds catalog_refresh_mu_.

#include "base/format.h"
#include "base/unicode.h"
#include "catalogapi/catalogapi.h"
#include "control/service/backend_loop.h"
#include "control/service/service.h"
#include "sensitive/sensitive.h"
#include "state/language.h"
#include "state/store.h"

namespace velto::control {

namespace {

constexpr Duration kCatalogRefreshTick = std::chrono::hours(1);

class activeFlag {
 public:
  explicit activeFlag(std::atomic<bool>& f) : f_(f) { f_.store(true); }
  ~activeFlag() { f_.store(false); }

 private:
  std::atomic<bool>& f_;
};

}  // namespace

bool catalogRefreshSuperseded(state::PersistentState st) {
  state::NormalizeLanguageState(&st);
  return st.Catalog.Stale && st.Catalog.Language != st.Language;
}

void Service::RunCatalogRefreshLoop(const Context& ctx) {
  scheduleCatalogRefreshOnStartup(ctx);
  while (SleepOn(ctx, clock_, kCatalogRefreshTick)) {
    scheduleCatalogRefreshIfRequired(ctx, "timer");
  }
}

void Service::scheduleCatalogRefreshOnStartup(const Context& ctx) {
  (void)startCatalogRefreshWorker(ctx, [this](const Context& c) {
    if (c.Done()) return;
    Result<state::PersistentState> st = store_->Load();
    if (!st) {
      Log("WARN", Sprintf("catalog refresh failed reason=startup: %v", st.error()));
      return;
    }
    if (!catalogapi::RefreshRequired(clock_.Now(), *st)) return;
    // The one start-up wait: a due catalog is fetched this long after the loop starts.
    if (!SleepOn(c, clock_, catalog_refresh_startup_delay_)) return;
    runCatalogRefresh(c, "startup", false);
  });
}

void Service::scheduleCatalogRefreshIfRequired(const Context& ctx, std::string reason) {
  (void)startCatalogRefreshWorker(ctx, [this, reason = std::move(reason)](const Context& c) {
    runCatalogRefresh(c, reason, true);
  });
}

void Service::scheduleCatalogRefresh(std::string_view reason_in) {
  std::string reason = unicode::TrimSpace(reason_in);
  std::unique_lock lk(catalog_refresh_schedule_mu_);
  if (catalog_refresh_ctx_.Done()) return;  // closing
  if (reason.empty()) reason = "unspecified";
  if (catalog_refresh_scheduled_) {
    catalog_refresh_follow_up_ = true;
    catalog_refresh_queued_reason_ = reason;
    lk.unlock();
    Log("INFO", Sprintf("catalog refresh queued reason=%s", reason));
    return;
  }
  catalog_refresh_scheduled_ = true;
  catalog_refresh_queued_reason_ = reason;
  // The worker runs on a thread of its own and waits for this lock before it reads the reason.
  bool started = startCatalogRefreshWorker(
      backgroundContext(), [this](const Context& c) { runScheduledCatalogRefresh(c); });
  if (!started) {
    catalog_refresh_scheduled_ = false;
    catalog_refresh_queued_reason_.clear();
    return;
  }
  lk.unlock();
  Log("INFO", Sprintf("catalog refresh scheduled reason=%s", reason));
}

void Service::runScheduledCatalogRefresh(const Context& ctx) {
  for (;;) {
    std::string reason;
    {
      std::lock_guard lk(catalog_refresh_schedule_mu_);
      reason = catalog_refresh_queued_reason_;
      catalog_refresh_follow_up_ = false;
    }
    {
      std::lock_guard refresh(catalog_refresh_mu_);
      runCatalogRefreshLocked(ctx, reason, false);
    }
    std::lock_guard lk(catalog_refresh_schedule_mu_);
    if (ctx.Done() || !catalog_refresh_follow_up_) {
      catalog_refresh_scheduled_ = false;
      catalog_refresh_follow_up_ = false;
      catalog_refresh_queued_reason_.clear();
      return;
    }
  }
}

void Service::runCatalogRefresh(const Context& ctx, const std::string& reason, bool due_check) {
  std::unique_lock refresh(catalog_refresh_mu_, std::try_to_lock);
  if (!refresh.owns_lock()) {
    Log("INFO", Sprintf("catalog refresh skipped reason=%s: already running", reason));
    return;
  }
  runCatalogRefreshLocked(ctx, reason, due_check);
}

void Service::runCatalogRefreshLocked(const Context& ctx, const std::string& reason,
                                      bool due_check) {
  if (ctx.Done()) return;
  activeFlag active(catalog_refresh_active_);
  Result<state::PersistentState> st = store_->Load();
  if (!st) {
    setCatalogRefreshLastError(st.error());
    Log("WARN", Sprintf("catalog refresh failed reason=%s: %s", reason,
                        sensitive::RedactText(st.error().Message())));
    return;
  }
  if (due_check && !catalogapi::RefreshRequired(clock_.Now(), *st)) {
    clearCatalogRefreshLastError();
    return;
  }
  std::vector<std::string> base_urls;
  Result<state::PersistentState> r =
      runBackend(seams_.Refresh(ctx, *backend_env_, store_, version_, std::move(base_urls)));
  if (!r) {
    if (ctx.Done()) return;  // closing or superseded: nothing to record
    Error err = handleAuthenticatedRequestError(ctx, r.error(), *st);
    setCatalogRefreshLastError(err);
    Log("WARN", Sprintf("catalog refresh failed reason=%s: %s", reason,
                        sensitive::RedactText(err.Message())));
    return;
  }
  clearCatalogRefreshLastError();
  setState(*r);
  if (catalogRefreshSuperseded(*r)) {
    Log("INFO", Sprintf("catalog refresh superseded reason=%s language=%s current_language=%s",
                        reason, r->Catalog.Language, r->EffectiveLanguage()));
    return;
  }
  Log("INFO", Sprintf("catalog refresh ok reason=%s nodes=%d", reason, r->Catalog.Nodes.size()));
  seams_.startNodePing(r->Catalog.Nodes, reason);
}

void Service::waitCatalogRefreshIdle() { std::lock_guard refresh(catalog_refresh_mu_); }

void Service::setCatalogRefreshLastError(const Error& err) {
  setCatalogRefreshLastError(sensitive::RedactText(err ? err.Message() : std::string()));
}

void Service::clearCatalogRefreshLastError() { setCatalogRefreshLastError(std::string()); }

Result<state::NodesResponse> Service::RefreshNodes(const Context& ctx) {
  std::lock_guard refresh(catalog_refresh_mu_);  // a manual refresh waits, never skips
  activeFlag active(catalog_refresh_active_);
  Result<state::PersistentState> before = store_->Load();
  if (!before) return std::unexpected(before.error());
  std::vector<std::string> base_urls;
  Result<state::PersistentState> r =
      runBackend(seams_.Refresh(ctx, *backend_env_, store_, version_, std::move(base_urls)));
  if (!r) return std::unexpected(handleAuthenticatedRequestError(ctx, r.error(), *before));
  setState(*r);
  if (catalogRefreshSuperseded(*r)) {
    Log("INFO", Sprintf("catalog refresh superseded reason=manual-refresh language=%s "
                        "current_language=%s",
                        r->Catalog.Language, r->EffectiveLanguage()));
  } else {
    Log("INFO", Sprintf("catalog refresh ok nodes=%d", r->Catalog.Nodes.size()));
    seams_.startNodePing(r->Catalog.Nodes, "manual-refresh");
  }
  return Nodes();
}

Result<state::NodesResponse> Service::SetNodeFavorite(const Context& ctx, std::string node_id,
                                                      bool favorite,
                                                      std::string expected_user_number) {
  std::lock_guard lk(catalog_favorite_mu_);
  Result<state::PersistentState> before = store_->Load();
  if (!before) return std::unexpected(before.error());
  std::vector<std::string> base_urls;
  Result<state::PersistentState> r = runBackend(
      seams_.SetFavorite(ctx, *backend_env_, store_, version_, std::move(node_id), favorite,
                         std::move(base_urls), std::move(expected_user_number)));
  if (!r) return std::unexpected(handleAuthenticatedRequestError(ctx, r.error(), *before));
  setState(*r);
  Log("INFO", Sprintf("node favorite %s", favorite ? "added" : "removed"));
  std::optional<state::Node> connected;
  {
    // The running connection's node only belongs in a reply of the state it was published with.
    std::shared_lock state_lk(mu_);
    if (state_->st().StoreRevision == r->StoreRevision) connected = connectedNodeLocked();
  }
  state::NodesResponse out = nodesResponse(connected, *r);
  out.FavoriteGroups = r->FavoriteGroups();
  return out;
}

}  // namespace velto::control
