// Optional face of a stream Dialer (found with dynamic_cast): the revision of the upstream its
// streams open through. Callers that must know whether a stream went out through the upstream
// they saw read it before and after opening it.
#pragma once

#include <cstdint>

namespace velto::stream {

class UpstreamRevisionReporter {
 public:
  virtual ~UpstreamRevisionReporter() = default;
  // Raised whenever the dialer moves to another upstream; safe from any thread.
  virtual uint64_t UpstreamRevision() const = 0;
};

}  // namespace velto::stream
