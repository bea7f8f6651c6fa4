// The traffic sampler: the totals and rate history behind the traffic route. Its worker takes one
// sample of the live runtime's totals a second; a view brings the history up to date with what a
// running history cannot go on from (a new connection, a reset counter, a stopped runtime) without
// adding samples of its own.
//
// Owns: the recorder (session key, last totals and the last five minutes of samples).
// Lock: `mu_`, taken before the service's state lock, which the parent's trafficSource takes
// inside it: samples and views are serialised, so none sees a runtime that is being replaced.
// The recorder's own lock is inside both.
// Callbacks: Parent::trafficSource, with `mu_` held.
//
// Threads: every method is safe from any thread; Run is a coroutine that ends with its context
// (its ticks wait on the clock, holding no thread).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "traffic/traffic.h"

namespace velto::control {

struct runtimeState;

// A runtime's traffic source: the session key "<daemon start>/<traffic start>" (the traffic
// start is the connection's when the record has none of its own) and its totals, those of
// retired proxy parts of the same unit added. None (empty key, totals not available) without a
// runtime or a runtime that reports no totals.
std::pair<std::string, traffic::Totals> trafficSourceOf(const runtimeState* rt,
                                                        Time daemon_started);

class trafficSampler {
 public:
  // What the sampler reads of the service.
  class Parent {
   public:
    virtual ~Parent() = default;
    // The live runtime's source (trafficSourceOf), read under the state lock taken for reading.
    virtual std::pair<std::string, traffic::Totals> trafficSource() const = 0;
    // Runs Run as a counted worker of the service on the pool, its context ending with ctx or the
    // service's background work; false once admission stopped.
    virtual bool startSamplingWorker(const Context& ctx) = 0;
  };

  trafficSampler(Clock& clock, Parent& parent) : clock_(clock), parent_(parent) {}
  trafficSampler(const trafficSampler&) = delete;
  trafficSampler& operator=(const trafficSampler&) = delete;

  // The view: observes the source at the clock's instant, then a copy of the history.
  traffic::Snapshot View();
  // One sample of the source (the worker's tick).
  void Sample(traffic::Instant now);
  // Starts the sampling worker (Run), whose context ends with ctx or the service's background
  // work; false once admission stopped.
  bool Start(const Context& ctx) { return parent_.startSamplingWorker(ctx); }
  // The worker's body: one sample a second on the clock until ctx ends.
  boost::asio::awaitable<void> Run(Context ctx);

 private:
  Clock& clock_;
  Parent& parent_;
  std::mutex mu_;
  traffic::Recorder recorder_;
};

}  // namespace velto::control
