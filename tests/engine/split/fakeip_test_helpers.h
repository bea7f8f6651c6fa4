// Shared by the fake-IP store tests.
#pragma once

#include <string>
#include <string_view>

#include "engine/split/fakeip_store.h"
#include "netaddr/prefix.h"
#include "netaddr/text.h"

namespace velto::split::fakeiptest {

inline netaddr::IPText A(std::string_view t) { return *netaddr::ParseIP(t); }
inline netaddr::Prefix P(std::string_view t) { return *netaddr::ParsePrefix(t); }
inline std::string S(const netaddr::IPText& a) { return netaddr::FormatIP(a); }
inline std::string S(const FakeIPAddr& a) { return netaddr::FormatIP(a.Text()); }
inline FakeIPQuestionKey Q(std::string_view name, uint16_t type = 1) {
  return {.Name = std::string(name), .Type = type, .Class = 1};
}
// The pools of this system on the given clock, projection on.
inline FakeIPStoreConfig DaemonPools(Clock& clock, std::string_view v4 = "198.18.0.0/16") {
  return {.V4Pool = P(v4),
          .V6Pool = P("fd00::/96"),
          .ReservedPools = {P("198.18.0.0/16"), P("fd00::/96")},
          .Now = &clock,
          .Enabled = true};
}

}  // namespace velto::split::fakeiptest
