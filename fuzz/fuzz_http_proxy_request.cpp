// The HTTP proxy request reader on outside bytes: the header reader over small reads, then the
// target and the rewrite. A rewritten header is one complete header without the proxy's fields.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "proxy/conn.h"
#include "proxy/http_request.h"

namespace {

namespace asio = boost::asio;
using velto::Context;
using velto::Result;
using velto::Status;

// Serves the input from memory as the peer's side of a connection. It holds only a span, so the
// bytes must outlive it; here they do, since the io_context is run before the fuzz entry returns.
class MemConn final : public velto::stream::Conn {
 public:
  explicit MemConn(std::span<const uint8_t> in) : in_(in) {}
  asio::awaitable<Result<size_t>> Read(Context, std::span<uint8_t> buf) override {
    if (in_.empty()) co_return velto::Fail(velto::ErrEOF);
    // At most 61 bytes per read, so a 150-byte input arrives as 61, 61 and 28, then end of stream.
    // The blank line that ends a header can thus fall across two reads.
    size_t n = std::min({buf.size(), in_.size(), size_t{61}});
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

void Check(const std::string& header) {
  auto r = velto::proxy::parseHTTPProxyRequest(header);
  if (!r) return;
  if (r->target.Port < 1 || r->target.Port > 65535 || r->target.Host.empty()) abort();
  // For a CONNECT request only the target is checked; the rewrite checks below are for the other
  // requests.
  if (r->connect) return;
  std::string out(r->header.begin(), r->header.end());
  if (out.size() < 4 || out.compare(out.size() - 4, 4, "\r\n\r\n") != 0) abort();
  // Lower-cased so that any spelling of the field name is found. The "\n" in the search ties the
  // match to the start of a line, so the same words inside a value do not count.
  std::string lower;
  for (char c : out)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower.find("\nproxy-authorization:") != std::string::npos) abort();
}

asio::awaitable<void> Read(std::span<const uint8_t> in) {
  auto conn = std::make_shared<MemConn>(in);
  velto::proxy::BufferedReader reader(conn);
  auto header = co_await velto::proxy::readHTTPProxyHeader(Context::Background(), reader);
  if (header) {
    if (header->size() > velto::proxy::kMaxHTTPProxyHeader) abort();
    Check(*header);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The parser also gets the raw input directly, whatever the header reader would make of it.
  Check(std::string(reinterpret_cast<const char*>(data), size));
  asio::io_context io;
  asio::co_spawn(io, Read(std::span<const uint8_t>(data, size)), asio::detached);
  io.run();
  return 0;
}
