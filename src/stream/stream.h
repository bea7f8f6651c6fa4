// How tunnel streams are handed around: the connection a session relays, the session, the dialer
// that opens sessions, and ExchangeConn, an in-memory connection for one request and response.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "protocol/protocol.h"

namespace velto::stream {

inline const Error ErrExchangeResponseHasTrailingData =
    Error::Sentinel("exchange response has trailing data");
// "exchange response incomplete: unexpected EOF", wrapping ErrUnexpectedEOF.
extern const Error ErrExchangeResponseIncomplete;

// The optional face of a Conn whose input can be waited for without a buffer, so that a relay
// holds none while its peer is silent (stream/pooled_read.h). Used by the task that reads.
class ReadinessConn {
 public:
  virtual ~ReadinessConn() = default;
  // Ends when ReadNow would find something: bytes, the end of the stream, an error or the
  // connection closed. Fails when ctx ends (with its error) or the wait itself fails.
  virtual boost::asio::awaitable<Status> WaitReadable(Context ctx) = 0;
  // What has already arrived, without waiting: 0 when nothing has; else Read's results.
  virtual velto::Result<size_t> ReadNow(std::span<uint8_t> buf) = 0;
};

// A byte-stream connection that a session relays (a local TCP connection, an ExchangeConn).
// Read gives at least one byte, or fails (ErrEOF at the end of the stream). Reads and writes may
// run on different tasks at once; Close may come from any task.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual boost::asio::awaitable<velto::Result<size_t>> Read(Context ctx,
                                                             std::span<uint8_t> buf) = 0;
  virtual boost::asio::awaitable<velto::Result<size_t>> Write(Context ctx,
                                                              std::span<const uint8_t> data) = 0;
  // Writes the parts in order, as one Write of them joined would: the bytes written (short only
  // where Write would be short), or the error. One Write per part by default; a connection that
  // can give them to the kernel in one call overrides it, so that a relay passing on several
  // records at once wakes its reader once.
  virtual boost::asio::awaitable<velto::Result<size_t>> WriteGathered(
      Context ctx, std::span<const std::span<const uint8_t>> parts);
  virtual Status CloseWrite() = 0;
  virtual Status Close() = 0;
  // The readiness face, when this connection has one; none by default.
  virtual ReadinessConn* Readiness() { return nullptr; }
};

struct BindAddress {
  std::string host;
  int port = 0;
};

// One relayed TCP exchange over a tunnel stream.
class Session {
 public:
  virtual ~Session() = default;
  // Relays between conn and the tunnel stream until both directions end.
  virtual boost::asio::awaitable<Status> Run(Context ctx, std::shared_ptr<Conn> conn) = 0;
  virtual Status Close() = 0;
  virtual BindAddress BindAddr() const = 0;
};

// Optional face of a Session (found with dynamic_cast): whether it runs on a pooled stream that
// had been used before.
class ReuseReporter {
 public:
  virtual ~ReuseReporter() = default;
  virtual bool Reused() const = 0;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual boost::asio::awaitable<velto::Result<std::shared_ptr<Session>>> OpenStream(
      Context ctx, protocol::TargetAddr target) = 0;
};

// 0 while the response is incomplete, its length when complete, an error when malformed. Runs
// under the connection's lock: it must not call back into the connection.
using CompleteFunc = std::function<velto::Result<size_t>(std::span<const uint8_t> collected)>;

// A connection whose read side yields a fixed request once and whose write side collects the
// response until the completion function says it is complete. It finishes exactly once: by a
// complete response, a completion error, trailing data, CloseWrite or Close; the first outcome
// wins. No addresses or deadlines of its own: the owner waits on Done() and closes it.
class ExchangeConn final : public Conn {
 public:
  ExchangeConn(std::span<const uint8_t> request, CompleteFunc complete);

  // Request bytes while any remain; then waits until the exchange finishes and gives ErrEOF.
  boost::asio::awaitable<velto::Result<size_t>> Read(Context ctx, std::span<uint8_t> buf) override;
  boost::asio::awaitable<velto::Result<size_t>> Write(Context ctx,
                                                      std::span<const uint8_t> data) override;
  velto::Result<size_t> WriteSync(std::span<const uint8_t> data);
  Status CloseWrite() override;
  Status Close() override;

  // The response, or the exchange's error; (empty, empty) while unfinished.
  std::pair<std::vector<uint8_t>, Error> Result() const;
  bool RequestSent() const;
  // Ends when the exchange finishes.
  const Context& Done() const { return done_; }
  std::string LocalAddr() const { return "exchange"; }
  std::string RemoteAddr() const { return "exchange"; }

 private:
  void FinishLocked(std::vector<uint8_t> response, Error err);

  CompleteFunc complete_;
  mutable std::mutex mu_;
  std::vector<uint8_t> request_;
  size_t request_pos_ = 0;
  bool request_sent_;
  std::vector<uint8_t> buf_;
  std::vector<uint8_t> response_;
  Error err_;
  bool finished_ = false;
  bool write_closed_ = false;
  bool closed_ = false;
  Context done_;
  CancelFunc finish_;
};

}  // namespace velto::stream
