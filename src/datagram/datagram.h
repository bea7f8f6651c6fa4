// How UDP sessions through the tunnel are handed around: the session that carries datagrams to
// and from any number of targets, the dialer that opens one on the node's preferred candidate,
// and the dialer that opens one on a given candidate.
//
// Ownership and threads: the opener owns a session and must Close it. Send and Recv may run on
// different tasks at once (one Recv at a time); Close may come from any task and ends a pending
// Recv. A session keeps whatever opened it alive.
#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "bytepool/bytepool.h"
#include "protocol/protocol.h"

namespace velto::datagram {

// The session can carry no more traffic; tested by identity through any wrapping. The caller
// closes the session and opens a new one instead of waiting on it again.
inline const Error ErrSessionUnavailable = Error::Sentinel("datagram session unavailable");

// One datagram and the target it came from. The payload belongs to the caller; it comes from a
// pool (src/bytepool), so that receiving allocates nothing once the pool has grown, and goes back
// when the caller drops it.
struct Datagram {
  protocol::TargetAddr from;
  bytepool::Buffer payload;
};

// A pooled buffer holding a copy of data. Payloads below the pool's smallest bucket take that
// bucket too, so that no size falls back to the heap.
inline bytepool::Buffer CopyPayload(std::span<const uint8_t> data) {
  bytepool::Buffer b =
      bytepool::DatagramPool().Acquire(std::max<int64_t>(int64_t(data.size()), 32));
  if (!data.empty()) std::memcpy(b.data(), data.data(), data.size());
  b.resize(data.size());
  return b;
}

class Session {
 public:
  virtual ~Session() = default;
  virtual boost::asio::awaitable<Status> Send(Context ctx, protocol::TargetAddr target,
                                              std::span<const uint8_t> payload) = 0;
  virtual boost::asio::awaitable<Result<Datagram>> Recv(Context ctx) = 0;
  virtual Status Close() = 0;
};

// Optional, asked for with dynamic_cast: a session whose receiving runs on an executor of its
// own (its socket's strand). A receive loop run on that executor takes each datagram without a
// hand-off between threads; run elsewhere it works the same, with two hand-offs per datagram.
class RecvExecutorProvider {
 public:
  virtual ~RecvExecutorProvider() = default;
  virtual std::optional<boost::asio::any_io_executor> RecvExecutor() const = 0;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual boost::asio::awaitable<Result<std::shared_ptr<Session>>> OpenDatagram(Context ctx) = 0;
};

// Opens a session pinned to one server candidate (0-based index).
class CandidateDialer {
 public:
  virtual ~CandidateDialer() = default;
  virtual boost::asio::awaitable<Result<std::shared_ptr<Session>>> OpenDatagramForCandidate(
      Context ctx, int index) = 0;
};

// The tunnel's choice of UDP candidate for DNS: the preferred candidate (0-based) with the
// revision of that choice, and the confirmation that a DNS answer came through a candidate under
// a revision (true when that made it the preferred one).
class TunnelUDPSelector {
 public:
  virtual ~TunnelUDPSelector() = default;
  virtual std::pair<int, uint64_t> UDPUpstream() const = 0;
  virtual bool ConfirmUDPUpstream(int candidate, uint64_t revision) = 0;
};

}  // namespace velto::datagram
