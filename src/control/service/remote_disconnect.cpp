// The release of a node channel at the backend when a node or smart connection ends: what the
// service sends for a record (the slot's queue that sends them in order is in
// control/runtime/remote_release.cpp).
#include "apiutil/base_urls.h"
#include "base/unicode.h"
#include "control/runtime/runtime_slot.h"
#include "control/service/service.h"
#include "control/service/service_parts.h"

namespace velto::control {

std::optional<remoteDisconnectRequest> Service::Parts::remoteDisconnectForState(
    const runtimeState& rt, const state::PersistentState& st) const {
  if (rt.source != "node" && rt.source != "smart") return std::nullopt;
  std::string channel = unicode::TrimSpace(rt.nodeID);
  if (channel.empty() || unicode::TrimSpace(st.AuthTokens.AccessToken).empty()) {
    return std::nullopt;
  }
  std::vector<std::string> explicit_urls;
  if (!unicode::TrimSpace(rt.apiBaseURL).empty()) explicit_urls.push_back(rt.apiBaseURL);
  std::vector<std::string> urls = apiutil::ResolveAPIBaseURLs(*backend_env_, explicit_urls, st);
  if (urls.empty()) return std::nullopt;
  return remoteDisconnectRequest{std::move(channel), std::move(urls), st};
}

std::optional<remoteDisconnectRequest> Service::Parts::slotParent::releaseRequestFor(
    const std::shared_ptr<runtimeState>& rt) {
  if (!rt) return std::nullopt;
  std::shared_lock lk(p_.mu_);
  // Authorized under an account that is gone: only what was prepared for that account is sent.
  if (rt->nodeScope.valid() && rt->nodeScope != p_.credentials_.scopeLocked()) {
    return rt->disconnectRequest;
  }
  return p_.remoteDisconnectForState(*rt, p_.state_->st());
}

}  // namespace velto::control
