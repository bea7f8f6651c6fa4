// One direction of a relay between two TCP sockets, moved inside the kernel (splice through a
// pipe): the bytes never cross user memory, and a relay holds no buffer of its own at all.
//
//   SpliceResult r = co_await SpliceCopy(ctx, *client, *remote);
//   if (errors::Is(r.err, ErrSpliceUnavailable)) ... copy through a buffer instead ...
//
// The pipes come from a small process-wide store and go back to it, empty, whenever the source
// has nothing to read: an idle relay holds no pipe, so idle flows cost no descriptors.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "stream/tcp_conn.h"

namespace velto::stream {

// No pipe could be had (the descriptor limit): nothing was moved, the caller copies instead.
inline const Error ErrSpliceUnavailable = Error::Sentinel("splice pipe unavailable");

struct SpliceResult {
  int64_t n = 0;  // bytes written into `to`
  Error err;      // ErrEOF at from's end of stream; else Read's and Write's errors, or ctx's
};

// Moves bytes from `from` into `to` until from's end of stream or the first error; `to` is not
// half-closed here. Reads and writes end as those of the connections do: once either is closed,
// with ErrClosedConnection. Only this task may read `from` and write `to` meanwhile.
boost::asio::awaitable<SpliceResult> SpliceCopy(Context ctx, TCPConn& from, TCPConn& to);

}  // namespace velto::stream
