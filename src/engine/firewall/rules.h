// The filters both features install, and those of each, over one session's target table.
// Every add returns a located error on failure; nothing added is removed here (that is the
// transaction's job).
#pragma once

#include <map>
#include <string>

#include "engine/firewall/firewall.h"

namespace velto::firewall {

// Where filters go: the table, and for persistent objects the key of every display name.
struct Target {
  Session& session;
  std::string table;
  const std::map<std::string, std::string>* keys = nullptr;  // persistent objects only
};

// One filter, its key looked up by name for persistent objects ("missing persistent filter key
// for %q" when there is none).
Status AddFilter(Target& t, Filter f, std::source_location where = std::source_location::current());

// Shared permits (the service's marked sockets, the tunnel interface, loopback, address
// acquisition).
Status PermitCurrentService(Target& t, uint8_t weight, uint32_t mark);
Status PermitTunInterface(Target& t, uint8_t weight, uint32_t if_index);
Status PermitLoopback(Target& t, uint8_t weight);
// What the machine forwards out of the tunnel interface (the kill switch's forward chain).
Status PermitTunForward(Target& t, uint8_t weight, uint32_t if_index);
Status PermitAcquisition(Target& t, uint8_t weight);
// "%s type %d" of the rule name and the ICMPv6 type.
std::string ICMPv6PermitName(std::string_view rule, int type);

// Kill switch.
Status BlockKillSwitchDNS(Target& t, uint8_t weight);
Status PermitKillSwitchLAN(Target& t, uint8_t weight);
Status BlockOrdinaryTraffic(Target& t, uint8_t weight);

// DNS guard.
Status BlockVeltoDNS(Target& t, uint8_t weight);
Status BlockVeltoIPv6(Target& t, uint8_t weight);

}  // namespace velto::firewall
