// The network operations: every change the VPN makes to the machine's network is one
// windowsOperation, performed through the network API (network_api.h), and undone by another
// operation built before the change. The reverts a daemon leaves behind are kept in the network
// snapshot file as a windowsNetworkSnapshot, so that a later daemon can undo a crashed one.
//
//   windowsOperation op{.Kind = "delete_route", .Route = {...}};
//   std::string text = windowsOperationJSON(op);   // also the operation's identity
//   Result<windowsNetworkSnapshot> s = decodeWindowsNetworkSnapshot(bytes);
//
// JSON: keys in field order, each left out when empty or zero (the "target" of a route always
// written); addresses and prefixes in their standard texts (an IPv4-mapped address as
// "::ffff:a.b.c.d", a zone after "%"), an absent one as "". Unknown keys are ignored on reading,
// so decoding and encoding again gives the same bytes.
//
// Values: plain records; a copy is a deep copy.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "engine/interfaces/netmon.h"
#include "netaddr/prefix.h"
#include "netaddr/text.h"

namespace velto::packetnet {

using netmon::AddressFamily;

// An IP address that may be absent, as the records hold it: absent is the zero value.
struct OptAddr {
  std::optional<netaddr::IPText> ip;

  OptAddr() = default;
  OptAddr(netaddr::IPText a) : ip(std::move(a)) {}  // NOLINT: an address is an OptAddr
  bool IsZero() const { return !ip.has_value(); }
  // 0.0.0.0 and :: (and absent) are no next hop.
  bool Unspecified() const { return !ip || ip->Unspecified(); }
  // The standard text; "" when absent.
  std::string String() const;
  friend bool operator==(const OptAddr& a, const OptAddr& b);
};

// An IP prefix that may be absent (the zero value); present prefixes are valid ones.
struct OptPrefix {
  std::optional<netaddr::Prefix> prefix;

  OptPrefix() = default;
  OptPrefix(netaddr::Prefix p) : prefix(std::move(p)) {}  // NOLINT: a prefix is an OptPrefix
  bool IsZero() const { return !prefix.has_value(); }
  bool Valid() const;
  std::string String() const;  // "" when absent
  friend bool operator==(const OptPrefix& a, const OptPrefix& b);
};

// 4 for an IPv4 address (or none), 6 for any other (an IPv4-mapped address included).
AddressFamily addrFamily(const netaddr::IPText& a);
AddressFamily prefixFamily(const netaddr::Prefix& p);
// "ipv4" for 4, "ipv6" for 6.
std::string familyText(AddressFamily family);

// The interface GUID in the platform's layout; always zero on this platform.
struct windowsGUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  std::array<uint8_t, 8> Data4{};
  bool IsZero() const {
    return Data1 == 0 && Data2 == 0 && Data3 == 0 && Data4 == decltype(Data4){};
  }
  friend bool operator==(const windowsGUID&, const windowsGUID&) = default;
};

struct windowsInterfaceRef {
  std::string Alias;
  uint64_t LUID = 0;
  uint32_t Index = 0;
  windowsGUID GUID;

  bool IsZero() const { return Alias.empty() && LUID == 0 && Index == 0 && GUID.IsZero(); }
  friend bool operator==(const windowsInterfaceRef&, const windowsInterfaceRef&) = default;
  static constexpr auto kFields =
      std::tuple{json::Field{"alias", &windowsInterfaceRef::Alias, json::OmitEmpty},
                 json::Field{"luid", &windowsInterfaceRef::LUID, json::OmitEmpty},
                 json::Field{"index", &windowsInterfaceRef::Index, json::OmitEmpty},
                 json::Field{"guid", &windowsInterfaceRef::GUID, json::OmitZero}};
};

struct windowsRoute {
  OptPrefix Target;
  windowsInterfaceRef Interface;  // only its LUID and Index address the route's interface
  uint32_t InterfaceIndex = 0;    // used when Interface.Index is 0
  OptAddr Gateway;                // absent: on-link
  uint32_t Metric = 0;

  bool IsZero() const {
    return Target.IsZero() && Interface.IsZero() && InterfaceIndex == 0 && Gateway.IsZero() &&
           Metric == 0;
  }
  friend bool operator==(const windowsRoute&, const windowsRoute&) = default;
  static constexpr auto kFields =
      std::tuple{json::Field{"target", &windowsRoute::Target, json::Always},
                 json::Field{"interface", &windowsRoute::Interface, json::OmitZero},
                 json::Field{"interface_index", &windowsRoute::InterfaceIndex, json::OmitEmpty},
                 json::Field{"gateway", &windowsRoute::Gateway, json::OmitZero},
                 json::Field{"metric", &windowsRoute::Metric, json::OmitEmpty}};
};

struct windowsInterfaceMetric {
  uint32_t Metric = 0;
  bool Automatic = false;

  bool IsZero() const { return Metric == 0 && !Automatic; }
  friend bool operator==(const windowsInterfaceMetric&, const windowsInterfaceMetric&) = default;
  static constexpr auto kFields =
      std::tuple{json::Field{"metric", &windowsInterfaceMetric::Metric, json::OmitEmpty},
                 json::Field{"automatic", &windowsInterfaceMetric::Automatic, json::OmitEmpty}};
};

struct windowsDNSSettings {
  std::vector<OptAddr> Servers;
  std::vector<std::string> SearchDomains;

  bool IsZero() const { return Servers.empty() && SearchDomains.empty(); }
  friend bool operator==(const windowsDNSSettings&, const windowsDNSSettings&) = default;
  static constexpr auto kFields = std::tuple{
      json::Field{"servers", &windowsDNSSettings::Servers, json::OmitEmpty},
      json::Field{"search_domains", &windowsDNSSettings::SearchDomains, json::OmitEmpty}};
};

struct windowsIPv6DNSAutoConfig {
  bool DHCP = false;
  bool RABasedDNS = false;
  friend bool operator==(const windowsIPv6DNSAutoConfig&,
                         const windowsIPv6DNSAutoConfig&) = default;
};

struct windowsOperation {
  std::string Kind;
  windowsInterfaceRef Interface;
  std::string Family;  // "ipv4" or "ipv6"
  OptPrefix Prefix;
  windowsRoute Route;
  uint32_t MTU = 0;
  windowsInterfaceMetric Metric;
  windowsDNSSettings DNS;

  friend bool operator==(const windowsOperation&, const windowsOperation&) = default;
  static constexpr auto kFields =
      std::tuple{json::Field{"kind", &windowsOperation::Kind, json::Always},
                 json::Field{"interface", &windowsOperation::Interface, json::OmitZero},
                 json::Field{"family", &windowsOperation::Family, json::OmitEmpty},
                 json::Field{"prefix", &windowsOperation::Prefix, json::OmitZero},
                 json::Field{"route", &windowsOperation::Route, json::OmitZero},
                 json::Field{"mtu", &windowsOperation::MTU, json::OmitEmpty},
                 json::Field{"metric", &windowsOperation::Metric, json::OmitZero},
                 json::Field{"dns", &windowsOperation::DNS, json::OmitZero}};
};

// The content of a network snapshot file.
struct windowsNetworkSnapshot {
  std::vector<windowsOperation> Reverts;
  static constexpr auto kFields =
      std::tuple{json::Field{"reverts", &windowsNetworkSnapshot::Reverts, json::Always}};
};

// The operation's JSON text, its identity where reverts are compared.
std::string windowsOperationJSON(const windowsOperation& op);
Result<windowsOperation> decodeWindowsOperation(std::string_view text);
std::string encodeWindowsNetworkSnapshot(const windowsNetworkSnapshot& snapshot);
// "decode windows network snapshot: %w" on malformed data.
Result<windowsNetworkSnapshot> decodeWindowsNetworkSnapshot(std::string_view data);

// "ipv4" gives 4, "ipv6" 6 (exact); anything else "unsupported windows address family %q".
Result<AddressFamily> windowsParseFamily(std::string_view family);

// Whether a revert may pass over err: it is, or wraps anywhere, Windows error 1168 or 2 (what it
// would remove or restore is gone already). False for no error.
bool isIgnorableWindowsRevertError(const Error& err);

// The kernel's refusal of a network request (its errno) as the Windows code the operations'
// callers test: on a delete ESRCH, ENOENT and EADDRNOTAVAIL give 1168; ENODEV gives 2; EEXIST
// 5010; EINVAL 87. Any other errno stays an errno error (err itself, or a new one for errnum).
Error windowsErrorFromErrno(int errnum, bool deleting, Error err = {});
// The same for an error from the netlink socket: its std::error_code decides; an error without
// one is returned unchanged.
Error windowsErrorFromNetlink(const Error& err, bool deleting);

}  // namespace velto::packetnet

template <>
struct velto::json::JsonCodec<velto::packetnet::OptAddr> {
  static void Encode(Encoder& e, const velto::packetnet::OptAddr& v);
  static velto::Status Decode(Decoder& d, velto::packetnet::OptAddr& out);
  static bool IsEmpty(const velto::packetnet::OptAddr& v) { return v.IsZero(); }
  static bool IsZero(const velto::packetnet::OptAddr& v) { return v.IsZero(); }
};

template <>
struct velto::json::JsonCodec<velto::packetnet::OptPrefix> {
  static void Encode(Encoder& e, const velto::packetnet::OptPrefix& v);
  static velto::Status Decode(Decoder& d, velto::packetnet::OptPrefix& out);
  static bool IsEmpty(const velto::packetnet::OptPrefix& v) { return v.IsZero(); }
  static bool IsZero(const velto::packetnet::OptPrefix& v) { return v.IsZero(); }
};

template <>
struct velto::json::JsonCodec<velto::packetnet::windowsGUID> {
  static void Encode(Encoder& e, const velto::packetnet::windowsGUID& v);
  static velto::Status Decode(Decoder& d, velto::packetnet::windowsGUID& out);
  static bool IsZero(const velto::packetnet::windowsGUID& v) { return v.IsZero(); }
};
