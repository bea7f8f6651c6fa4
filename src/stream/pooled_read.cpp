#include "stream/pooled_read.h"

namespace velto::stream {

boost::asio::awaitable<Result<bytepool::Buffer>> ReadPooled(Context ctx, Conn& conn,
                                                            bytepool::Pool& pool, size_t max) {
  const auto want = static_cast<int64_t>(max);
  ReadinessConn* ready = conn.Readiness();
  if (!ready) {
    bytepool::Buffer buf = pool.Acquire(want);
    Result<size_t> n = co_await conn.Read(ctx, buf.span());
    if (!n) co_return Fail(n.error());
    buf.resize(*n);
    co_return buf;
  }
  for (;;) {
    // Read would refuse an ended context before it looked at the socket.
    if (Error e = ctx.Err()) co_return Fail(e);
    bytepool::Buffer buf = pool.Acquire(want);
    Result<size_t> n = ready->ReadNow(buf.span());
    if (!n) co_return Fail(n.error());
    if (*n > 0) {
      buf.resize(*n);
      co_return buf;
    }
    buf.Release();
    if (Status st = co_await ready->WaitReadable(ctx); !st) co_return Fail(st.error());
  }
}

}  // namespace velto::stream
