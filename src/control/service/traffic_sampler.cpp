// Traffic sampling and the traffic view.
#include "control/service/traffic_sampler.h"

#include "base/asio_context.h"
#include "control/runtime/runtime_state.h"
#include "engine/interfaces/packet.h"

namespace velto::control {

std::pair<std::string, traffic::Totals> trafficSourceOf(const runtimeState* rt,
                                                        Time daemon_started) {
  if (rt == nullptr || !rt->runtime) return {};
  auto* provider = packet::As<packet::TrafficTotalsProvider>(rt->runtime.get());
  if (provider == nullptr) return {};
  traffic::Totals totals = provider->TrafficTotals();
  const traffic::Totals& retired = rt->retiredProxyTraffic;
  if (totals.Available && retired.Available && totals.Unit == retired.Unit) {
    totals.Uploaded += retired.Uploaded;
    totals.Downloaded += retired.Downloaded;
  }
  const Time since = rt->trafficStarted.IsZero() ? rt->connectedSince : rt->trafficStarted;
  std::string key = daemon_started.FormatRFC3339Nano();
  key += '/';
  since.AppendRFC3339Nano(key);
  return {std::move(key), totals};
}

void trafficSampler::Sample(traffic::Instant now) {
  std::lock_guard lk(mu_);
  auto [key, totals] = parent_.trafficSource();
  recorder_.Update(now, key, totals);
}

traffic::Snapshot trafficSampler::View() {
  std::lock_guard lk(mu_);
  auto [key, totals] = parent_.trafficSource();
  recorder_.Observe({clock_.Now(), clock_.Monotonic()}, key, totals);
  return recorder_.Snapshot();
}

boost::asio::awaitable<void> trafficSampler::Run(Context ctx) {
  // A tick that comes late (a slow sample, a suspended machine) is simply the next one: the
  // recorder measures the real gap and marks a long one invalid.
  for (;;) {
    Status slept = co_await SleepFor(ctx, clock_, std::chrono::seconds(1));
    if (!slept) break;
    Sample({clock_.Now(), clock_.Monotonic()});
  }
}

}  // namespace velto::control
