// Runs one control client call to its end on the calling thread, for callers without an
// io_context of their own (the command line, the per-user agent's threads). Included only by .cpp
// files, so Asio stays out of their public headers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

#include "base/loop_clock.h"

namespace velto::control::client {

namespace detail {
template <typename T>
T runOn(boost::asio::io_context& io, boost::asio::awaitable<T> call, bool until_idle) {
  std::optional<T> out;
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(io, std::move(call), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out.emplace(std::move(v));
    done = true;
  });
  io.restart();
  if (until_idle) {
    io.run();
  } else {
    // Until the call has ended, not until the loop has no work: a loop clock's timer armed by
    // the call and never stopped (a deadline of a context that outlives it) would hold it up.
    // What is ready then (the cancels of its stopped deadlines) still runs, so the loop does not
    // carry them to the next call.
    while (!done && io.run_one() > 0) {
    }
    io.poll();
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}
}  // namespace detail

template <typename T>
T runControlCall(boost::asio::awaitable<T> call) {
  boost::asio::io_context io;
  return detail::runOn(io, std::move(call), true);
}

// The same on the loop of `loop` when given: the call's deadlines, armed on that clock by a
// client built with it, run on this thread while it waits, and no timer thread starts.
template <typename T>
T runControlCall(LoopClock* loop, boost::asio::awaitable<T> call) {
  if (loop == nullptr) return runControlCall(std::move(call));
  return detail::runOn(loop->io(), std::move(call), false);
}

}  // namespace velto::control::client
