// The node credential cache of the current account and its book over the published state.
#include <algorithm>

#include "base/unicode.h"
#include "control/runtime/node_credentials.h"

namespace velto::control {

veltoVPNNodeAccount veltoVPNNodeAccountForState(const state::PersistentState& st) {
  // The token is tested as stored: a token of blanks still marks a signed-in state.
  if (st.AuthTokens.AccessToken.empty() || !st.CachedUserInfo) return {};
  return {st.DeviceID, unicode::TrimSpace(st.CachedUserInfo->UserNumber)};
}

namespace {

// The record holds its lists and keys by value, so a copy of it is deep once its veltosocks part
// is copied too: later changes to the caller's configuration never reach the cache, nor the
// cache's to a caller.
veltoVPNNodeCredential OwnCopy(const veltoVPNNodeCredential& cred) {
  veltoVPNNodeCredential own = cred;
  if (own.config.Veltosocks) {
    own.config.Veltosocks =
        std::make_shared<connectconfig::VeltosocksLocalConfig>(*own.config.Veltosocks);
  }
  return own;
}

}  // namespace

// ---- the cache ----

veltoVPNNodeScope nodeCredentialCache::scopeFor(const veltoVPNNodeAccount& account) const {
  std::lock_guard lk(mu_);
  return {account.device, account.user, epoch_};
}

uint64_t nodeCredentialCache::epoch() const {
  std::lock_guard lk(mu_);
  return epoch_;
}

void nodeCredentialCache::newScope() {
  std::lock_guard lk(mu_);
  ++epoch_;
  credentials_.clear();
}

bool nodeCredentialCache::currentLocked(const veltoVPNNodeAccount& current,
                                        const veltoVPNNodeScope& scope) const {
  return scope == veltoVPNNodeScope{current.device, current.user, epoch_};
}

void nodeCredentialCache::forgetLocked(const std::string& node_id) {
  std::erase_if(credentials_,
                [&](const veltoVPNNodeCredential& c) { return c.node.ID == node_id; });
}

void nodeCredentialCache::remember(const veltoVPNNodeAccount& current,
                                   const veltoVPNNodeScope& scope,
                                   const veltoVPNNodeCredential& cred) {
  veltoVPNNodeCredential own = OwnCopy(cred);
  std::lock_guard lk(mu_);
  if (!scope.valid() || !currentLocked(current, scope)) return;
  forgetLocked(own.node.ID);
  if (credentials_.size() >= kMaxNodeCredentials) credentials_.pop_back();
  credentials_.insert(credentials_.begin(), std::move(own));
}

void nodeCredentialCache::forget(const veltoVPNNodeAccount& current, const veltoVPNNodeScope& scope,
                                 const std::string& node_id) {
  std::lock_guard lk(mu_);
  if (!scope.valid() || !currentLocked(current, scope)) return;
  forgetLocked(node_id);
}

std::optional<veltoVPNNodeCredential> nodeCredentialCache::lookup(
    const veltoVPNNodeAccount& current, const veltoVPNNodeScope& scope,
    const std::string& node_id) const {
  std::lock_guard lk(mu_);
  if (!currentLocked(current, scope)) return std::nullopt;
  for (const veltoVPNNodeCredential& c : credentials_) {
    if (c.node.ID == node_id) return OwnCopy(c);
  }
  return std::nullopt;
}

std::vector<std::string> nodeCredentialCache::ids() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> ids;
  for (const veltoVPNNodeCredential& c : credentials_) ids.push_back(c.node.ID);
  return ids;
}

// ---- the book: the cache against the published state's account ----

veltoVPNNodeScope nodeCredentialBook::nodeCredentialScope() const {
  std::shared_lock lk(state_mu_);
  return scopeLocked();
}

uint64_t nodeCredentialBook::nodeCredentialEpoch() const {
  std::shared_lock lk(state_mu_);
  return cache_.epoch();
}

void nodeCredentialBook::rememberVeltoVPNNodeCredential(const veltoVPNNodeScope& scope,
                                                        const veltoVPNNodeCredential& cred) {
  std::unique_lock lk(state_mu_);
  rememberLocked(scope, cred);
}

void nodeCredentialBook::forgetVeltoVPNNodeCredential(const veltoVPNNodeScope& scope,
                                                      const std::string& node_id) {
  std::unique_lock lk(state_mu_);
  forgetLocked(scope, node_id);
}

std::optional<veltoVPNNodeCredential> nodeCredentialBook::nodeCredentialFor(
    const veltoVPNNodeScope& scope, const std::string& node_id) const {
  std::shared_lock lk(state_mu_);
  return cache_.lookup(parent_.currentNodeAccountLocked(), scope, node_id);
}

}  // namespace velto::control
