// A coroutine's call of something that blocks its thread, on the blocking side of the process's
// pool (IoPool::RunBlocking), or on the coroutine's own thread when it was given no pool (tests
// that drive one call at a time on a loop of their own).
//
//   Result<Tunnel> t = co_await RunBlockingOn(opts.pool, [&] { return openDevice(spec); });
#pragma once

#include <boost/asio/awaitable.hpp>
#include <type_traits>
#include <utility>

#include "base/io_pool.h"

namespace velto {

template <typename Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> RunBlockingOn(IoPool* pool, Fn fn) {
  if (pool != nullptr) co_return co_await pool->RunBlocking(std::move(fn));
  co_return fn();
}

}  // namespace velto
