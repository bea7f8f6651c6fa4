// The interface metrics of this platform's emulation: Linux orders routes by their priority
// alone, so the per-interface metric and its "automatic" flag that the network operations set
// live in this table, keyed by (link index, link name, family). The monitor's selection adds an
// interface's metric to the route priority. One table is made at the daemon's start and handed
// to the monitors and to whatever sets metrics.
//
// Threads: safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "engine/interfaces/netmon.h"

namespace velto::netconfig {

struct InterfaceMetric {
  uint32_t Metric = 0;
  bool Automatic = true;
  friend bool operator==(const InterfaceMetric&, const InterfaceMetric&) = default;
};

class InterfaceMetrics {
 public:
  // {0, automatic} for an interface nothing was set for (a link that came back under the same
  // index but another name is another interface).
  InterfaceMetric Get(int index, const std::string& name, netmon::AddressFamily family) const {
    std::lock_guard lk(mu_);
    auto it = table_.find({index, name, family});
    return it == table_.end() ? InterfaceMetric{} : it->second;
  }
  void SetInterfaceMetric(int index, const std::string& name, netmon::AddressFamily family,
                          InterfaceMetric m) {
    std::lock_guard lk(mu_);
    table_[{index, name, family}] = m;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::tuple<int, std::string, netmon::AddressFamily>, InterfaceMetric> table_;
};

}  // namespace velto::netconfig
