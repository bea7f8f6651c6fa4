// The connections' calls out for a test: each slot a test sets replaces that call, and an unset
// one makes the daemon's. Scripted(o) puts one into the connect options (once) and returns it.
//
//   control::connectOptions copts;
//   testing::Scripted(copts).onEnsurePAC = [&](const Context&) -> Status { return {}; };
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "control/connect/connections.h"

namespace velto::testing {

// The overrides are private: the connection code reaches them through the base interface, while a
// test keeps the concrete type that Scripted returns and fills the public slots. Each slot is
// tested when its call comes, with no lock, so set it before another thread can be making that
// call.
struct ScriptedConnectSeams final : control::connectSeams {
  using Payload = catalogapi::NodeConnectPayload;
  // The arguments come by value, so a script written as a coroutine keeps them in its own frame. A
  // lambda's captures stay in the closure held by this slot, so do not reassign the slot while
  // such a coroutine is still suspended.
  std::function<boost::asio::awaitable<Result<Payload>>(Context, std::string version,
                                                        std::string ref, state::PersistentState)>
      onConnectNode;
  std::function<boost::asio::awaitable<Result<Payload>>(
      Context, std::string version, std::string selector, bool group, state::PersistentState)>
      onConnectSmart;
  std::function<boost::asio::awaitable<Result<catalogapi::HeartbeatResult>>(
      const Context&, const std::string& version, catalogapi::HeartbeatRequest)>
      onSendHeartbeat;
  std::function<Status(const Context&)> onEnsurePAC;
  std::function<void(const state::ModeState&, const std::string& reason)> onPrefetchSplitLists;
  std::function<void(const std::string& reason)> onBoundaryReconcile;

 private:
  using Base = control::connectSeams;
  using ConnectHost = control::ConnectHost;
  boost::asio::awaitable<Result<Payload>> connectNodeWithState(ConnectHost& svc, Context ctx,
                                                               std::string version, std::string ref,
                                                               state::PersistentState st) override {
    // This is a plain function that hands back an awaitable, so the slot is chosen at the call and
    // not when the result is awaited. The qualified Base:: call matters: an unqualified one would
    // dispatch back here without end.
    if (!onConnectNode) {
      return Base::connectNodeWithState(svc, std::move(ctx), std::move(version), std::move(ref),
                                        std::move(st));
    }
    return onConnectNode(std::move(ctx), std::move(version), std::move(ref), std::move(st));
  }
  boost::asio::awaitable<Result<Payload>> connectSmartWithState(
      ConnectHost& svc, Context ctx, std::string version, std::string selector, bool group,
      state::PersistentState st) override {
    if (!onConnectSmart) {
      return Base::connectSmartWithState(svc, std::move(ctx), std::move(version),
                                         std::move(selector), group, std::move(st));
    }
    return onConnectSmart(std::move(ctx), std::move(version), std::move(selector), group,
                          std::move(st));
  }
  // A coroutine, so that the arguments the slot takes by reference live in this frame.
  boost::asio::awaitable<Result<catalogapi::HeartbeatResult>> sendHeartbeat(
      ConnectHost& svc, Context ctx, std::string version,
      catalogapi::HeartbeatRequest req) override {
    // Here the slot is looked up once the awaitable starts to run, not at the call as in the two
    // connect overrides.
    if (!onSendHeartbeat) {
      co_return co_await Base::sendHeartbeat(svc, std::move(ctx), std::move(version),
                                             std::move(req));
    }
    co_return co_await onSendHeartbeat(ctx, version, std::move(req));
  }
  // The slot is not given the ConnectHost; a script that needs it has to capture it.
  Status ensurePACServiceForLocalProxy(ConnectHost& svc, const Context& ctx) override {
    return onEnsurePAC ? onEnsurePAC(ctx) : Base::ensurePACServiceForLocalProxy(svc, ctx);
  }
  void prefetchSplitBuiltinListsForMode(const state::ModeState& mode,
                                        const std::string& reason) override {
    if (onPrefetchSplitLists) {
      onPrefetchSplitLists(mode, reason);
    } else {
      Base::prefetchSplitBuiltinListsForMode(mode, reason);
    }
  }
  void requestSystemProxyBoundaryReconcile(ConnectHost& svc, const std::string& reason) override {
    if (onBoundaryReconcile) {
      onBoundaryReconcile(reason);
    } else {
      Base::requestSystemProxyBoundaryReconcile(svc, reason);
    }
  }
};

// The options' scripted seams, put in place on first use.
inline ScriptedConnectSeams& Scripted(control::connectOptions& o) {
  // The cast gives null both for empty options and for seams of another kind. In the second case
  // those seams are replaced, not wrapped, and unset slots then run connectSeams' own code.
  if (auto* s = dynamic_cast<ScriptedConnectSeams*>(o.seams.get())) return *s;
  auto s = std::make_shared<ScriptedConnectSeams>();
  // The options share ownership, so the returned reference stays good as long as they, or another
  // holder of the pointer, keep these seams.
  o.seams = s;
  return *s;
}

}  // namespace velto::testing
