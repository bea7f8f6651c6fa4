// Round trips for the UDP benchmarks: batches of datagrams through a session, or through a plain
// connected Asio UDP socket as the reference, and the figures they report. Include it in one file
// of a program (it brings alloc_counter.h).
#pragma once

#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "base/asio_context.h"
#include "datagram/datagram.h"
#include "protocol/protocol.h"

namespace velto::bench {

inline constexpr int kRoundTripBatch = 64;  // round trips per iteration, inside one coroutine

// Sends each datagram and waits for its answer of the same size.
inline boost::asio::awaitable<bool> SessionBatch(std::shared_ptr<datagram::Session> s,
                                                 std::vector<uint8_t> payload,
                                                 protocol::TargetAddr to) {
  Context ctx;
  for (int i = 0; i < kRoundTripBatch; ++i) {
    if (!co_await s->Send(ctx, to, payload)) co_return false;
    Result<datagram::Datagram> d = co_await s->Recv(ctx);
    if (!d || d->payload.size() != payload.size()) co_return false;
  }
  co_return true;
}

// Where the batches of s run: on the session's receive executor when it has one, as the local
// proxy runs its receive loop there (a datagram then reaches the loop without a hand-off between
// threads), else on a strand of io.
inline boost::asio::any_io_executor BatchExecutor(boost::asio::io_context& io,
                                                  const std::shared_ptr<datagram::Session>& s) {
  if (auto* p = dynamic_cast<datagram::RecvExecutorProvider*>(s.get())) {
    if (std::optional<boost::asio::any_io_executor> ex = p->RecvExecutor()) return *ex;
  }
  return boost::asio::make_strand(io);
}

// Runs one batch to its end on ex.
inline bool RunBatch(const boost::asio::any_io_executor& ex, boost::asio::awaitable<bool> a) {
  return boost::asio::co_spawn(ex, std::move(a), boost::asio::use_future).get();
}

// Round trips of `size` bytes through s while the benchmark runs, each batch on BatchExecutor.
// Reports datagrams per second, and the allocations and the heap bytes asked for per datagram as
// memory_<name>AllocsPerDatagram and memory_<name>HeapPerDatagram.
inline void SessionRoundTrips(benchmark::State& state, boost::asio::io_context& io,
                              std::shared_ptr<datagram::Session> s, size_t size,
                              const std::string& name) {
  const boost::asio::any_io_executor ex = BatchExecutor(io, s);
  auto run = [&](boost::asio::awaitable<bool> a) { return RunBatch(ex, std::move(a)); };
  std::vector<uint8_t> payload(size, 'x');
  protocol::TargetAddr to{protocol::kAddrIPv4, "127.0.0.1", 7};
  uint64_t allocs = 0, bytes = 0;
  for (auto _ : state) {
    uint64_t before = AllocCount(), beforeBytes = AllocBytes();
    if (!run(SessionBatch(s, payload, to))) state.SkipWithError("round trip failed");
    allocs += AllocCount() - before;
    bytes += AllocBytes() - beforeBytes;
  }
  const uint64_t datagrams = static_cast<uint64_t>(state.iterations()) * kRoundTripBatch;
  state.SetItemsProcessed(static_cast<int64_t>(datagrams));
  // Each round trip is one datagram sent and one received; the figures cover both, with the
  // coroutine frames and the hand-off to the benchmark thread of each batch spread over them.
  const double n = datagrams ? static_cast<double>(datagrams) : 1;
  state.counters["memory_" + name + "AllocsPerDatagram"] = static_cast<double>(allocs) / n;
  state.counters["memory_" + name + "HeapPerDatagram"] = static_cast<double>(bytes) / n;
}

// The plain round trips done the fastest way on the same executor model as the sessions: each
// datagram is sent and taken with plain calls that do not wait, and only a receive that finds
// nothing waits for the socket on its strand; no context, no cancellation state, no copy.
inline boost::asio::awaitable<bool> PlainBatch(boost::asio::ip::udp::socket& sock,
                                               std::vector<uint8_t> payload) {
  namespace asio = boost::asio;
  std::vector<uint8_t> buf(65536);
  const int fd = sock.native_handle();
  for (int i = 0; i < kRoundTripBatch; ++i) {
    if (::send(fd, payload.data(), payload.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
        static_cast<ssize_t>(payload.size())) {
      co_return false;
    }
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n >= 0) {
        if (static_cast<size_t>(n) != payload.size()) co_return false;
        break;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return false;
      auto [ec] = co_await sock.async_wait(asio::ip::udp::socket::wait_read,
                                           asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
    }
  }
  co_return true;
}

// The same round trips on a connected UDP socket, on a strand, to a peer that reflects them: no
// sealing, no address in front.
inline void PlainRoundTrips(benchmark::State& state, boost::asio::io_context& io, int port,
                            size_t size) {
  namespace asio = boost::asio;
  auto strand = asio::make_strand(io);
  asio::ip::udp::socket sock(strand);
  sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
  std::vector<uint8_t> payload(size, 'x');
  for (auto _ : state) {
    bool ok = asio::co_spawn(strand, PlainBatch(sock, payload), asio::use_future).get();
    if (!ok) state.SkipWithError("round trip failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRoundTripBatch);
}

}  // namespace velto::bench
