/*
 * Turns fixed policies (permit the tunnel, loopback and LAN, block DNS or everything else) into
 * named filters for one session's table. Each rule function builds conditions and passes them
 * through add, or addFour when a permit covers both directions and families, to AddFilter, which
 * attaches a key where needed and hands the filter to the session. The first failure ends a rule
 * function with the filters before it already added. How permits and blocks rank against each
 * other rests solely on the weights the caller passes.
 */
#include "engine/firewall/rules.h"

#include "base/format.h"

namespace velto::firewall {

namespace {

constexpr Layer kOut4{Direction::Outbound, Family::IPv4};
constexpr Layer kIn4{Direction::Inbound, Family::IPv4};
constexpr Layer kOut6{Direction::Outbound, Family::IPv6};
constexpr Layer kIn6{Direction::Inbound, Family::IPv6};
constexpr Layer kFwd4{Direction::Forward, Family::IPv4};
constexpr Layer kFwd6{Direction::Forward, Family::IPv6};

Condition Value(Field f, uint32_t v) { return Condition{.field = f, .value = v}; }
// The text must be a valid prefix or address, because the parse result is dereferenced without a
// check; callers here pass only literals from this file.
Condition Address(std::string_view text) {
  return Condition{.field = Field::RemoteAddress, .prefix = *Prefix::Parse(text)};
}

Status add(Target& t, std::string name, Layer layer, uint8_t weight,
           std::vector<Condition> conditions, Action action) {
  Filter f{.name = std::move(name),
           .layer = layer,
           .weight = weight,
           .conditions = std::move(conditions),
           .action = action};
  return AddFilter(t, std::move(f));
}

// Four filters of one condition set, in the order out v4, in v4, out v6, in v6.
Status addFour(Target& t, const std::array<std::string, 4>& names, uint8_t weight,
               const std::vector<Condition>& conditions) {
  // This order must match the order of names: names[i] labels layers[i], so swapping two entries
  // would put a filter under the other direction's name and, for persistent objects, its key.
  const Layer layers[] = {kOut4, kIn4, kOut6, kIn6};
  for (int i = 0; i < 4; ++i) {
    if (Status st = add(t, names[i], layers[i], weight, conditions, Action::Permit); !st) return st;
  }
  return {};
}

}  // namespace

Status AddFilter(Target& t, Filter f, std::source_location where) {
  // Without a key map the filter goes on with the key it came with. With one, the display name
  // must match an entry exactly, so rewording a name in this file also means changing the map's
  // entry. A missing entry fails before the session is called.
  if (t.keys != nullptr) {
    auto it = t.keys->find(f.name);
    if (it == t.keys->end()) {
      return Fail(errors::Errorf("missing persistent filter key for %q", f.name));
    }
    f.key = it->second;
  }
  if (Status st = t.session.AddFilter(t.table, f); !st) return Fail(WrapErr(st.error(), where));
  return {};
}

Status PermitCurrentService(Target& t, uint8_t weight, uint32_t mark) {
  // Conditions: the service's socket mark, both directions and families.
  return addFour(t,
                 {"Permit outbound traffic for VeltoCLI service (IPv4)",
                  "Permit inbound traffic for VeltoCLI service (IPv4)",
                  "Permit outbound traffic for VeltoCLI service (IPv6)",
                  "Permit inbound traffic for VeltoCLI service (IPv6)"},
                 weight, {Value(Field::Service, mark)});
}

Status PermitTunInterface(Target& t, uint8_t weight, uint32_t if_index) {
  return addFour(t,
                 {"Permit outbound IPv4 traffic on TUN", "Permit inbound IPv4 traffic on TUN",
                  "Permit outbound IPv6 traffic on TUN", "Permit inbound IPv6 traffic on TUN"},
                 weight, {Value(Field::Interface, if_index)});
}

// Needs its own loop because addFour covers only the outbound and inbound layers. Replies to
// forwarded flows need no filter here, as the rendered forward chain accepts them first.
Status PermitTunForward(Target& t, uint8_t weight, uint32_t if_index) {
  for (const auto& [name, layer] : {std::pair{"Permit forwarded IPv4 traffic on TUN", kFwd4},
                                    std::pair{"Permit forwarded IPv6 traffic on TUN", kFwd6}}) {
    if (Status st =
            add(t, name, layer, weight, {Value(Field::Interface, if_index)}, Action::Permit);
        !st) {
      return st;
    }
  }
  return {};
}

// The condition carries no value: the field alone says what to match, so no interface index is
// needed.
Status PermitLoopback(Target& t, uint8_t weight) {
  return addFour(t,
                 {"Permit outbound on loopback (IPv4)", "Permit inbound on loopback (IPv4)",
                  "Permit outbound on loopback (IPv6)", "Permit inbound on loopback (IPv6)"},
                 weight, {Condition{.field = Field::Loopback}});
}

// Puts the type into the name so that each filter of a loop stays distinct, as in "Permit IPv6
// acquisition control type 133". Key lookup goes by name, so types sharing one name would share
// one key.
std::string ICMPv6PermitName(std::string_view rule, int type) {
  return Sprintf("%s type %d", std::string(rule), type);
}

// Adds outbound filters only; the rendered input chain accepts the inbound half through rules
// without a key.
Status PermitAcquisition(Target& t, uint8_t weight) {
  if (Status st = add(
          t, "Permit DHCPv4 client acquisition", kOut4, weight,
          {Value(Field::Protocol, 17), Value(Field::LocalPort, 68), Value(Field::RemotePort, 67)},
          Action::Permit);
      !st) {
    return st;
  }
  if (Status st = add(
          t, "Permit DHCPv6 client acquisition", kOut6, weight,
          {Value(Field::Protocol, 17), Value(Field::LocalPort, 546), Value(Field::RemotePort, 547)},
          Action::Permit);
      !st) {
    return st;
  }
  // Router discovery (133, 134), neighbour discovery (135, 136) and multicast listener messages
  // (130 to 132, 143). Without neighbour discovery an IPv6 host on Ethernet cannot resolve its
  // router's link address, so even permitted traffic would stall.
  for (int type : {133, 134, 135, 136, 130, 131, 132, 143}) {
    if (Status st = add(t, ICMPv6PermitName("Permit IPv6 acquisition control", type), kOut6, weight,
                        {Value(Field::Protocol, 58), Value(Field::ICMPType, uint32_t(type))},
                        Action::Permit);
        !st) {
      return st;
    }
  }
  return {};
}

Status BlockKillSwitchDNS(Target& t, uint8_t weight) {
  for (Family fam : {Family::IPv4, Family::IPv6}) {
    // One filter for each family, protocol and port makes eight, each with its own name, such as
    // "Block Velto kill-switch ordinary DNS outbound TCP/53 (IPv4)".
    for (uint32_t proto : {6u, 17u}) {
      for (uint32_t port : {53u, 853u}) {
        std::string name =
            Sprintf("Block Velto kill-switch ordinary DNS outbound %s/%d (%s)",
                    proto == 6 ? "TCP" : "UDP", int(port), fam == Family::IPv4 ? "IPv4" : "IPv6");
        if (Status st =
                add(t, name, Layer{Direction::Outbound, fam}, weight,
                    {Value(Field::RemotePort, port), Value(Field::Protocol, proto)}, Action::Block);
            !st) {
          return st;
        }
      }
    }
  }
  // What the machine routes for others: DNS to any server outside the tunnel, LAN ones too.
  const std::vector<Condition> dns = {Value(Field::RemotePort, 53), Value(Field::RemotePort, 853),
                                      Value(Field::Protocol, 17), Value(Field::Protocol, 6)};
  for (const auto& [name, layer] :
       {std::pair{"Block Velto kill-switch ordinary DNS forwarded (IPv4)", kFwd4},
        std::pair{"Block Velto kill-switch ordinary DNS forwarded (IPv6)", kFwd6}}) {
    if (Status st = add(t, name, layer, weight, dns, Action::Block); !st) return st;
  }
  return {};
}

Status PermitKillSwitchLAN(Target& t, uint8_t weight) {
  // Collects the prefixes by family during the loop, four for IPv4 and two for IPv6, for the two
  // forward filters at the end.
  std::vector<Condition> lan4, lan6;
  for (std::string_view text : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
                                "fe80::/10", "fc00::/7"}) {
    Condition c = Address(text);
    (c.prefix.family == Family::IPv4 ? lan4 : lan6).push_back(c);
    // The name uses the parsed prefix's own text form, so a change in how String prints would
    // change the names that keys are looked up by.
    std::string base = "Permit Velto kill-switch LAN " + c.prefix.String();
    if (Status st = add(t, base + " outbound", Layer{Direction::Outbound, c.prefix.family}, weight,
                        {c}, Action::Permit);
        !st) {
      return st;
    }
    if (Status st = add(t, base + " inbound", Layer{Direction::Inbound, c.prefix.family}, weight,
                        {c}, Action::Permit);
        !st) {
      return st;
    }
  }
  struct Discovery {
    const char* name;
    const char* group;
    uint32_t port;
    Layer layer;
  };
  // These multicast groups lie outside all the prefixes above, so the LAN permits do not cover
  // queries sent to them.
  for (const Discovery& d :
       {Discovery{"Permit Velto kill-switch mDNS (IPv4)", "224.0.0.251", 5353, kOut4},
        Discovery{"Permit Velto kill-switch mDNS (IPv6)", "ff02::fb", 5353, kOut6},
        Discovery{"Permit Velto kill-switch LLMNR (IPv4)", "224.0.0.252", 5355, kOut4},
        Discovery{"Permit Velto kill-switch LLMNR (IPv6)", "ff02::1:3", 5355, kOut6}}) {
    if (Status st =
            add(t, d.name, d.layer, weight,
                {Address(d.group), Value(Field::Protocol, 17), Value(Field::RemotePort, d.port)},
                Action::Permit);
        !st) {
      return st;
    }
  }
  // Forwarded to a local network, by its destination.
  if (Status st = add(t, "Permit Velto kill-switch LAN forwarded (IPv4)", kFwd4, weight, lan4,
                      Action::Permit);
      !st) {
    return st;
  }
  return add(t, "Permit Velto kill-switch LAN forwarded (IPv6)", kFwd6, weight, lan6,
             Action::Permit);
}

// With no conditions, each filter matches everything in its layer. The permits must therefore be
// judged first, or loopback, the tunnel and the service's own sockets would be cut off too.
Status BlockOrdinaryTraffic(Target& t, uint8_t weight) {
  const std::pair<const char*, Layer> blocks[] = {
      {"Block Velto kill-switch ordinary outbound (IPv4)", kOut4},
      {"Block Velto kill-switch ordinary outbound (IPv6)", kOut6},
      {"Block Velto kill-switch ordinary inbound (IPv4)", kIn4},
      {"Block Velto kill-switch ordinary inbound (IPv6)", kIn6},
      {"Block Velto kill-switch ordinary forwarded (IPv4)", kFwd4},
      {"Block Velto kill-switch ordinary forwarded (IPv6)", kFwd6}};
  for (const auto& [name, layer] : blocks) {
    if (Status st = add(t, name, layer, weight, {}, Action::Block); !st) return st;
  }
  return {};
}

// Covers outbound and inbound but adds no forward filters, unlike the kill switch's DNS block. The
// permits for the tunnel, loopback and the service must be judged before it for their DNS to pass.
Status BlockVeltoDNS(Target& t, uint8_t weight) {
  std::vector<Condition> dns = {Value(Field::RemotePort, 53), Value(Field::RemotePort, 853),
                                Value(Field::Protocol, 17), Value(Field::Protocol, 6)};
  const std::pair<const char*, Layer> blocks[] = {
      {"Block Velto DNS lockdown outbound (IPv4)", kOut4},
      {"Block Velto DNS lockdown inbound (IPv4)", kIn4},
      {"Block Velto DNS lockdown outbound (IPv6)", kOut6},
      {"Block Velto DNS lockdown inbound (IPv6)", kIn6}};
  for (const auto& [name, layer] : blocks) {
    if (Status st = add(t, name, layer, weight, dns, Action::Block); !st) return st;
  }
  return {};
}

// Blocks all IPv6 in both directions, not just DNS, so only IPv6 that a permit accepts earlier
// gets through. IPv4 is untouched.
Status BlockVeltoIPv6(Target& t, uint8_t weight) {
  if (Status st = add(t, "Block Velto no-tunnel IPv6 outbound", kOut6, weight, {}, Action::Block);
      !st) {
    return st;
  }
  return add(t, "Block Velto no-tunnel IPv6 inbound", kIn6, weight, {}, Action::Block);
}

}  // namespace velto::firewall
