// Reads of a relay that hold a buffer only while bytes are there: an idle stream, whose read
// waits for its peer, then costs no buffer at all.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "base/context.h"
#include "base/error.h"
#include "bytepool/bytepool.h"
#include "stream/stream.h"

namespace velto::stream {

// Up to max bytes from conn in a buffer from pool (its size() is the count read; at least one
// byte, or Read's errors). With a readiness face, the wait for input holds no buffer; without
// one, the buffer is held across conn.Read as before.
boost::asio::awaitable<Result<bytepool::Buffer>> ReadPooled(Context ctx, Conn& conn,
                                                            bytepool::Pool& pool, size_t max);

}  // namespace velto::stream
