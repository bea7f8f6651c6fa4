// How ICMP echo through the tunnel is handed around: a session that carries echo requests for
// one target address and brings its replies back, and the dialer that opens one.
//
// Ownership and threads: the opener owns a session and must Close it. SendEcho and ReceiveEcho
// may run on different tasks at once (one ReceiveEcho at a time); Close may come from any task.
// Replies are not matched to requests: the caller pairs them by sequence.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>

#include "base/context.h"
#include "base/error.h"
#include "echo/record.h"

namespace velto::echo {

// The node dropped the session's flow for idleness: the caller opens a new session and sends the
// request again through it.
inline const Error ErrEchoFlowIdle = Error::Sentinel("Echo flow idle");

class Session {
 public:
  virtual ~Session() = default;
  virtual boost::asio::awaitable<Status> SendEcho(Context ctx, uint16_t sequence,
                                                  std::span<const uint8_t> payload) = 0;
  // Waits until a reply for the session's target comes or ctx ends.
  virtual boost::asio::awaitable<Result<Echo>> ReceiveEcho(Context ctx) = 0;
  virtual Status Close() = 0;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual boost::asio::awaitable<Result<std::shared_ptr<Session>>> OpenEcho(Context ctx,
                                                                            IPAddr target) = 0;
};

}  // namespace velto::echo
