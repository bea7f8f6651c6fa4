// The namespaces the packet network tests apply plans in: the shared topology with the
// persistent TUN velto0 in its client namespace, and iproute2's view of the client before
// anything was applied (what a revert or a restore must give back).
#pragma once

#include <memory>

#include "support/ipstate.h"
#include "support/netns.h"

namespace velto::packetnet {

struct tunTopology {
  std::unique_ptr<testing::Topology> topo;
  testing::ipstate::Observation before;
};

inline Result<tunTopology> makeTunTopology(testing::TopologyOptions opts = {}) {
  Result<std::unique_ptr<testing::Topology>> t = testing::Topology::Create(std::move(opts));
  if (!t) return Fail(t.error());
  if (Status s = (*t)->AddPersistentTun("velto0"); !s) return Fail(s.error());
  Result<testing::ipstate::Observation> b = testing::ipstate::Observe((*t)->client());
  if (!b) return Fail(b.error());
  return tunTopology{std::move(*t), std::move(*b)};
}

}  // namespace velto::packetnet
