// The node credential cache of the current account and the node connect slot. The cache is
// memory only and belongs to one scope: setState raises the epoch and empties it whenever the
// account changes or the user signs out, so an operation that captured the old scope can no
// longer store anything.
#include <algorithm>

#include "base/unicode.h"
#include "control/service/service.h"

namespace velto::control {

veltoVPNNodeAccount veltoVPNNodeAccountForState(const state::PersistentState& st) {
  // The token is tested as stored: a token of blanks still marks a signed-in state.
  if (st.AuthTokens.AccessToken.empty() || !st.CachedUserInfo) return {};
  return {st.DeviceID, unicode::TrimSpace(st.CachedUserInfo->UserNumber)};
}

veltoVPNNodeScope Service::nodeCredentialScopeLocked() const {
  veltoVPNNodeAccount a = veltoVPNNodeAccountForState(state_->st());
  return {std::move(a.device), std::move(a.user), node_credential_epoch_};
}

veltoVPNNodeScope Service::nodeCredentialScope() const {
  std::shared_lock lk(mu_);
  return nodeCredentialScopeLocked();
}

std::pair<std::shared_ptr<const state::PersistentState>, veltoVPNNodeScope>
Service::stateWithNodeScope() const {
  std::shared_lock lk(mu_);
  return {std::shared_ptr<const state::PersistentState>(state_, &state_->st()),
          nodeCredentialScopeLocked()};
}

uint64_t Service::nodeCredentialEpoch() const {
  std::shared_lock lk(mu_);
  return node_credential_epoch_;
}

void Service::forgetVeltoVPNNodeCredentialLocked(const veltoVPNNodeScope& scope,
                                                 const std::string& node_id) {
  if (!scope.valid() || scope != nodeCredentialScopeLocked()) return;
  std::erase_if(node_credentials_,
                [&](const veltoVPNNodeCredential& c) { return c.node.ID == node_id; });
}

void Service::rememberVeltoVPNNodeCredentialLocked(const veltoVPNNodeScope& scope,
                                                   const veltoVPNNodeCredential& cred) {
  if (!scope.valid() || scope != nodeCredentialScopeLocked()) return;
  forgetVeltoVPNNodeCredentialLocked(scope, cred.node.ID);
  if (node_credentials_.size() >= kMaxNodeCredentials) node_credentials_.pop_back();
  veltoVPNNodeCredential own = cred;
  // The record holds its lists and keys by value, so a copy of it is deep: later changes to the
  // caller's configuration never reach the cache.
  if (own.config.Veltosocks) {
    own.config.Veltosocks =
        std::make_shared<connectconfig::VeltosocksLocalConfig>(*own.config.Veltosocks);
  }
  node_credentials_.insert(node_credentials_.begin(), std::move(own));
}

void Service::rememberVeltoVPNNodeCredential(const veltoVPNNodeScope& scope,
                                             const veltoVPNNodeCredential& cred) {
  std::unique_lock lk(mu_);
  rememberVeltoVPNNodeCredentialLocked(scope, cred);
}

void Service::forgetVeltoVPNNodeCredential(const veltoVPNNodeScope& scope,
                                           const std::string& node_id) {
  std::unique_lock lk(mu_);
  forgetVeltoVPNNodeCredentialLocked(scope, node_id);
}

std::optional<veltoVPNNodeCredential> Service::nodeCredentialFor(
    const veltoVPNNodeScope& scope, const std::string& node_id) const {
  std::shared_lock lk(mu_);
  if (scope != nodeCredentialScopeLocked()) return std::nullopt;
  for (const veltoVPNNodeCredential& c : node_credentials_) {
    if (c.node.ID != node_id) continue;
    veltoVPNNodeCredential out = c;
    if (out.config.Veltosocks) {
      out.config.Veltosocks =
          std::make_shared<connectconfig::VeltosocksLocalConfig>(*out.config.Veltosocks);
    }
    return out;
  }
  return std::nullopt;
}

std::vector<std::string> Service::nodeCredentialIDs() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> ids;
  for (const veltoVPNNodeCredential& c : node_credentials_) ids.push_back(c.node.ID);
  return ids;
}

// ---- the node connect slot ----

Status Service::acquireNodeConnectAPI(const Context& ctx) {
  // Registered before the lock is taken: a context that already ended runs the callback here.
  CancelRegistration wake = ctx.OnCancel([this] {
    { std::lock_guard lk(node_connect_mu_); }
    node_connect_cv_.notify_all();
  });
  std::unique_lock lk(node_connect_mu_);
  node_connect_cv_.wait(lk, [&] { return !node_connect_held_ || ctx.Done(); });
  // An ended context never takes the slot, free or not.
  if (Error err = ctx.Err()) return Fail(err);
  node_connect_held_ = true;
  return {};
}

void Service::releaseNodeConnectAPI() {
  {
    std::lock_guard lk(node_connect_mu_);
    node_connect_held_ = false;
  }
  node_connect_cv_.notify_all();
}

}  // namespace velto::control
