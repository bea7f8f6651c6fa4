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

  // A query's hold on a generation: the retirement cancels the context the hold tracks and waits
  // until the hold is released. Unlike begin, it derives no context and registers no callback:
  // the hold sits in the query's own frame, linked into the generation's list, and tracks the
  // contexts the query makes for itself anyway, so a query pays no allocation for it.
  class Hold {
   public:
    Hold() = default;
    ~Hold() { release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    // From now on a retirement cancels through cancel, the context the query's work runs on
    // (every later one is derived from it or tracked in its turn); a generation already retired
    // cancels it at once.
    void track(CancelFunc cancel);
    // Ends the hold (once; later calls do nothing).
    void release();

   private:
    friend class dnsDirectGeneration;
    std::shared_ptr<dnsDirectGeneration> gen_;
    CancelFunc cancel_;
    Hold* prev_ = nullptr;
    Hold* next_ = nullptr;
  };
  // Holds gen for the query whose context cancel ends (none yet: the query tracks one before its
  // first send). Fails as begin does: with the caller's cause when ctx has ended, with "context
  // canceled" when the generation is retired. An absent gen holds nothing.
  static Status hold(const std::shared_ptr<dnsDirectGeneration>& gen, const Context& ctx,
                     CancelFunc cancel, Hold& out);

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  bool retired_ = false;
  Hold* holds_ = nullptr;  // (mu_) the queries held through hold
  AsyncWaitGroup pending_;
};

}  // namespace velto::dnsrouter
