// The command line's one way to run a control client call on its own thread, and the daemon-first
// rule of the commands that may fall back to the state file.
#pragma once

#include <utility>

#include "app/app.h"
#include "control/client/client.h"
#include "control/client/sync_call.h"

namespace velto::app {

// A client of the caller's own, on a clock of its own, runs its calls on a loop of their own.
using control::client::runControlCall;

// One call of a client the App built (controlClient, callClock), run to its end on the App's
// call loop when it has one: that loop serves the client's deadlines.
template <typename T>
T runControlCall(const App& app, boost::asio::awaitable<T> call) {
  return control::client::runControlCall(app.callLoop(), std::move(call));
}

// One call on the App's control client: `call` takes the client and returns the awaitable.
template <typename Call>
auto callDaemon(App& app, Call&& call)
    -> decltype(runControlCall(app, call(std::declval<control::client::Client&>()))) {
  auto client = app.controlClient();
  if (!client) return Fail(client.error());
  return runControlCall(app, call(**client));
}

// The daemon's answer; when no daemon answers and the state file may stand in for it
// (shouldFallbackLocally), what `local` computes instead.
template <typename Call, typename Local>
auto daemonFirst(App& app, Call&& call, Local&& local) -> decltype(callDaemon(app, call)) {
  auto r = callDaemon(app, call);
  if (r || !app.shouldFallbackLocally(r.error())) return r;
  return local();
}

}  // namespace velto::app
