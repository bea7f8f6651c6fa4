// The runtime command lock and the cancels of the checks that give way to commands.
#include "control/runtime/runtime_command_lock.h"

#include <utility>

namespace velto::control {

void runtimeCommandLock::announceCommand() {
  waiters_.fetch_add(1);
  std::optional<CancelFunc> wg, upstream;
  {
    std::lock_guard lk(check_mu_);
    wg = wireguard_switch_cancel_;
    upstream = node_upstream_check_cancel_;
  }
  if (wg) (*wg)();
  if (upstream) (*upstream)();
}

boost::asio::awaitable<runtimeCommandLock::Guard> runtimeCommandLock::command() {
  announceCommand();
  Guard g = co_await mu_.Lock();
  waiters_.fetch_sub(1);
  co_return g;
}

runtimeCommandLock::Guard runtimeCommandLock::lockCommand() {
  announceCommand();
  Guard g = mu_.LockBlocking();
  waiters_.fetch_sub(1);
  return g;
}

void runtimeCommandLock::setCheckCancels(std::optional<CancelFunc> wireguard_switch,
                                         std::optional<CancelFunc> node_upstream_check) {
  std::lock_guard lk(check_mu_);
  wireguard_switch_cancel_ = std::move(wireguard_switch);
  node_upstream_check_cancel_ = std::move(node_upstream_check);
}

void runtimeCommandLock::setNodeUpstreamCheckCancel(std::optional<CancelFunc> cancel) {
  std::lock_guard lk(check_mu_);
  node_upstream_check_cancel_ = std::move(cancel);
}

void runtimeCommandLock::setWireGuardSwitchCancel(std::optional<CancelFunc> cancel) {
  std::lock_guard lk(check_mu_);
  wireguard_switch_cancel_ = std::move(cancel);
}

}  // namespace velto::control
