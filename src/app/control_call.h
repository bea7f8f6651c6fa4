// Runs one control client call to its end on the calling thread (the command line has no
// io_context of its own). Included only by the .cpp files that call the daemon, so Asio stays
// out of the app's public headers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

namespace velto::app {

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

}  // namespace velto::app
