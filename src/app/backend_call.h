// The command line's one way to run a backend operation (the local login, logout and catalog
// refresh) to its end on the calling thread, over the App's backend environment. Included only
// by .cpp files, so Asio stays out of the public headers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "apiutil/backend_env.h"
#include "apiutil/directory.h"
#include "app/app.h"
#include "base/worker_group.h"

namespace velto::app {

// Runs op(ctx, env) on a loop of its own. With `prefetch`, the domain directory's background
// refresh starts beside it as a worker of this call; it is cancelled when op ends and waited
// for, so nothing of the call outlives it.
template <typename Op>
auto runBackendCall(App& app, const Context& ctx, bool prefetch, Op&& op) ->
    typename decltype(op(ctx, app.backendEnv()))::value_type {
  using T = typename decltype(op(ctx, app.backendEnv()))::value_type;
  const apiutil::BackendEnv& env = app.backendEnv();
  boost::asio::io_context io;
  WorkerGroup workers(ctx);
  apiutil::APIDomainsRefresh domains(env, &app.store(), workers, io.get_executor(), nullptr);
  if (prefetch) domains.PrefetchAPIDomainsCDNInBackground(workers.context());
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, op(ctx, env), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out.emplace(std::move(v));
    workers.Cancel();
  });
  io.run();
  workers.Wait();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace velto::app
