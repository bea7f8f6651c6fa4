// The client side of a proxy session: the buffered reader the handshake reads from over the
// accepted connection (stream::TCPConn), and the view that hands a stream session the bytes read
// ahead first.
//
// Threads: a BufferedReader is used by one task at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "stream/stream.h"
#include "stream/tcp_conn.h"

namespace velto::proxy {

// Reads ahead from a connection into a buffer of fixed size, so that the handshake can look at a
// byte, read exact lengths and whole lines.
class BufferedReader {
 public:
  BufferedReader(std::shared_ptr<stream::Conn> conn, size_t size = 4096);

  // The next byte, not consumed. ErrEOF when the stream ends first.
  boost::asio::awaitable<Result<uint8_t>> Peek(Context ctx);
  // Exactly buf.size() bytes: ErrEOF when the stream ends before the first, ErrUnexpectedEOF when
  // it ends after some.
  boost::asio::awaitable<Status> ReadFull(Context ctx, std::span<uint8_t> buf);
  // Appends bytes up to and including a line feed, but never more than max bytes (the caller's
  // limit then tells it to stop). ErrEOF when the stream ends before the line does.
  boost::asio::awaitable<Status> ReadLine(Context ctx, std::string& out, size_t max);
  // What is buffered first, then the connection.
  boost::asio::awaitable<Result<size_t>> Read(Context ctx, std::span<uint8_t> buf);
  size_t Buffered() const { return end_ - pos_; }
  // The bytes read ahead and not yet consumed; the reader gives its buffer up with them (a later
  // read makes a new one), so that a session relaying for hours does not keep it.
  std::vector<uint8_t> TakeBuffered();

 private:
  boost::asio::awaitable<Status> Fill(Context ctx);

  std::shared_ptr<stream::Conn> conn_;
  size_t size_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
};

// Limits what a forwarded request sends to its target: one request body, then the end of the
// stream, so that a second request on a kept-alive connection never reaches the first target.
class BodyFramer {
 public:
  enum class Kind { kNone, kLength, kChunked, kUnlimited };
  static BodyFramer None() { return BodyFramer(Kind::kNone, 0); }
  static BodyFramer Length(uint64_t n) {
    return BodyFramer(n == 0 ? Kind::kNone : Kind::kLength, n);
  }
  static BodyFramer Chunked() { return BodyFramer(Kind::kChunked, 0); }
  static BodyFramer Unlimited() { return BodyFramer(Kind::kUnlimited, 0); }

  // The longest chunk size or trailer line taken, its CRLF aside.
  static constexpr size_t kMaxChunkLine = 4096;

  bool Done() const { return done_; }
  // How many of the given bytes belong to the body; Done() turns true once the body is complete.
  // A chunked body that breaks the HTTP/1.1 chunk grammar in any way is an error.
  Result<size_t> Take(std::span<const uint8_t> b);

 private:
  BodyFramer(Kind k, uint64_t n) : kind_(k), remaining_(n), done_(k == Kind::kNone) {}
  enum class Chunk { kSize, kData, kDataEnd, kTrailer };
  Kind kind_;
  uint64_t remaining_;
  bool done_;
  Chunk state_ = Chunk::kSize;
  std::string line_;
};

// The client connection as a stream session sees it: first `prefix`, then whatever the reader
// held (taken from it at construction) and the client sends later (limited by the framer).
// Writes, CloseWrite and Close go straight to the connection. It has a readiness face when the
// connection has one.
class PrefixedConn final : public stream::Conn, public stream::ReadinessConn {
 public:
  PrefixedConn(std::shared_ptr<stream::Conn> conn, BufferedReader& reader,
               std::vector<uint8_t> prefix = {}, BodyFramer framer = BodyFramer::Unlimited());

  boost::asio::awaitable<Result<size_t>> Read(Context ctx, std::span<uint8_t> buf) override;
  boost::asio::awaitable<Result<size_t>> Write(Context ctx, std::span<const uint8_t> data) override;
  boost::asio::awaitable<Result<size_t>> WriteGathered(
      Context ctx, std::span<const std::span<const uint8_t>> parts) override;
  Status CloseWrite() override { return conn_->CloseWrite(); }
  Status Close() override { return conn_->Close(); }
  stream::ReadinessConn* Readiness() override { return ready_ ? this : nullptr; }
  boost::asio::awaitable<Status> WaitReadable(Context ctx) override;
  Result<size_t> ReadNow(std::span<uint8_t> buf) override;

 private:
  std::shared_ptr<stream::Conn> conn_;
  stream::ReadinessConn* ready_;
  std::vector<uint8_t> prefix_;
  size_t prefix_pos_ = 0;
  std::vector<uint8_t> ahead_;  // read ahead by the handshake's reader; framed like later bytes
  size_t ahead_pos_ = 0;
  BodyFramer framer_;
};

}  // namespace velto::proxy
