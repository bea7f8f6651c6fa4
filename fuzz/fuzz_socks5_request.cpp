// The SOCKS5 greeting and request reader on outside bytes, delivered in small reads; a request
// it accepts names a command it serves.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "proxy/conn.h"
#include "proxy/socks5.h"

namespace {

namespace asio = boost::asio;
using velto::Context;
using velto::Result;
using velto::Status;

// In-memory connection that serves the input as the peer's bytes and drops whatever is written to
// it. It only borrows the bytes, so they must outlive it.
class MemConn final : public velto::stream::Conn {
 public:
  explicit MemConn(std::span<const uint8_t> in) : in_(in) {}
  asio::awaitable<Result<size_t>> Read(Context, std::span<uint8_t> buf) override {
    if (in_.empty()) co_return velto::Fail(velto::ErrEOF);
    // At most 7 bytes a read, so fields arrive split across reads: 20 input bytes come as 7, 7 and
    // 6, then ErrEOF.
    size_t n = std::min({buf.size(), in_.size(), size_t{7}});
    std::memcpy(buf.data(), in_.data(), n);
    in_ = in_.subspan(n);
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(Context, std::span<const uint8_t> d) override {
    co_return d.size();
  }
  Status CloseWrite() override { return {}; }
  Status Close() override { return {}; }

 private:
  std::span<const uint8_t> in_;
};

// A refused request is a normal outcome; only an accepted one is checked, for its command and for
// a port within 0 to 65535.
asio::awaitable<void> Read(std::span<const uint8_t> in) {
  auto conn = std::make_shared<MemConn>(in);
  velto::proxy::BufferedReader reader(conn);
  auto r = co_await velto::proxy::readSOCKS5Request(Context::Background(), reader, *conn);
  if (r && r->command != velto::proxy::kCmdConnect &&
      r->command != velto::proxy::kCmdUDPAssociate) {
    abort();
  }
  if (r && (r->target.Port < 0 || r->target.Port > 65535)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::io_context io;
  asio::co_spawn(io, Read(std::span<const uint8_t>(data, size)), asio::detached);
  // Runs the spawned coroutine here, before returning, while the borrowed data is still valid.
  io.run();
  return 0;
}
