// Optional face of a tunnel dialer (found with dynamic_cast): its candidate counters
// for streams and for datagrams. The local proxy's diagnostics show them, and a dialer that tells
// no upstream revision (stream/upstream_revision.h) is read through its TCP failover count
// instead: a stream opened while that count moved went out through neither upstream.
#pragma once

#include <cstdint>

namespace velto::stream {

struct FailoverStats {
  int candidates = 0;
  int preferred = 0;  // counted from 1
  uint64_t failover_total = 0;
};

class FailoverStatsReporter {
 public:
  virtual ~FailoverStatsReporter() = default;
  // Safe from any thread; they never block.
  virtual FailoverStats TCPFailoverStats() const = 0;
  virtual FailoverStats UDPFailoverStats() const = 0;
};

}  // namespace velto::stream
