// Runs one control client call to its end on the calling thread, for callers without an
// io_context of their own (the command line, the per-user agent's threads). Included only by .cpp
// files, so Asio stays out of their public headers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

namespace velto::control::client {

template <typename T>
T runControlCall(boost::asio::awaitable<T> call) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(call), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out.emplace(std::move(v));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace velto::control::client
