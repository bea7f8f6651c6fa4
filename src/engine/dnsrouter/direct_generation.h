// Generations of direct queries: every query sent to the local resolvers over the physical
// network belongs to the generation that was current when its configuration snapshot was taken.
// Retiring a generation cancels its queries and waits until each has finished.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/async_sync.h"
#include "base/context.h"
#include "base/error.h"

namespace velto::dnsrouter {

class dnsDirectGeneration {
 public:
  dnsDirectGeneration();

  struct Begun {
    Context ctx;
    // Called exactly once when the query is over, also on failure.
    std::function<void()> finish;
  };
  // Fails with the caller's error when its context has ended, with "context canceled" when the
  // generation is retired. gen may be absent: the caller's context then runs unchanged.
  static Result<Begun> begin(const std::shared_ptr<dnsDirectGeneration>& gen, const Context& ctx);
  // A context that ends with the caller's and with the generation's; the cancel function ends it.
  static std::pair<Context, std::function<void()>> queryContext(
      const std::shared_ptr<dnsDirectGeneration>& gen, const Context& ctx);
  // Refuses new queries, cancels the running ones and returns when the last has finished.
  static boost::asio::awaitable<void> retire(std::shared_ptr<dnsDirectGeneration> gen);

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  bool retired_ = false;
  AsyncWaitGroup pending_;
};

}  // namespace velto::dnsrouter
