// Traffic sampling and the traffic view.
#include <memory>
#include <mutex>

#include "control/service/service.h"

namespace velto::control {

std::pair<std::string, traffic::Totals> Service::trafficSourceLocked() const {
  if (!runtime_ || !runtime_->runtime) return {};
  auto* provider = packet::As<packet::TrafficTotalsProvider>(runtime_->runtime.get());
  if (provider == nullptr) return {};
  traffic::Totals totals = provider->TrafficTotals();
  const traffic::Totals& retired = runtime_->retiredProxyTraffic;
  if (totals.Available && retired.Available && totals.Unit == retired.Unit) {
    totals.Uploaded += retired.Uploaded;
    totals.Downloaded += retired.Downloaded;
  }
  const Time since =
      runtime_->trafficStarted.IsZero() ? runtime_->connectedSince : runtime_->trafficStarted;
  std::string key = started_.FormatRFC3339Nano();
  key += '/';
  since.AppendRFC3339Nano(key);
  return {std::move(key), totals};
}

void Service::sampleTraffic(traffic::Instant now) {
  std::lock_guard traffic_lk(traffic_mu_);
  std::shared_lock lk(mu_);
  auto [key, totals] = trafficSourceLocked();
  traffic_.Update(now, key, totals);
}

traffic::Snapshot Service::Traffic() {
  std::lock_guard traffic_lk(traffic_mu_);
  std::shared_lock lk(mu_);
  auto [key, totals] = trafficSourceLocked();
  traffic_.Observe({clock_.Now(), clock_.Monotonic()}, key, totals);
  return traffic_.Snapshot();
}

void Service::runTrafficSampling(const Context& ctx) {
  // A tick that comes late (a slow sample, a suspended machine) is simply the next one: the
  // recorder measures the real gap and marks a long one invalid.
  while (SleepOn(ctx, clock_, std::chrono::seconds(1))) {
    sampleTraffic({clock_.Now(), clock_.Monotonic()});
  }
}

}  // namespace velto::control
