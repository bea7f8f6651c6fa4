#include "stream/stream.h"

namespace velto::stream {

boost::asio::awaitable<Result<size_t>> Conn::WriteGathered(
    Context ctx, std::span<const std::span<const uint8_t>> parts) {
  size_t total = 0;
  for (std::span<const uint8_t> part : parts) {
    if (part.empty()) continue;
    Result<size_t> n = co_await Write(ctx, part);
    if (!n) co_return Fail(n.error());
    total += *n;
    if (*n < part.size()) break;
  }
  co_return total;
}

}  // namespace velto::stream
