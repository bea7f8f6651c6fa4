// The three records the program speaks of the system proxy in, apart from the code that reads
// and writes it, so that the control API's records can carry them without that code.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace velto::privileged {

// The desired system proxy: Mode "off", "pac", "global" or "auto" (written and compared as
// "pac"); PacURL for pac and auto; Host (no brackets) and Port (decimal text) for global. In JSON
// the keys are the field names and all four are always written.
struct ProxyRequest {
  std::string Mode;
  std::string PacURL;
  std::string Host;
  std::string Port;

  friend bool operator==(const ProxyRequest&, const ProxyRequest&) = default;
  using R = ProxyRequest;
  static constexpr auto kFields = std::tuple{
      json::Field{"Mode", &R::Mode, json::Always}, json::Field{"PacURL", &R::PacURL, json::Always},
      json::Field{"Host", &R::Host, json::Always}, json::Field{"Port", &R::Port, json::Always}};
};

// What marks a setting as this program's: the PAC path ("/pac"), every PAC URL the program may
// have written, and every endpoint of its HTTP proxy ("host:port", an IPv6 host in brackets).
struct VeltoProxyOwnershipHints {
  std::string PACPath;
  std::vector<std::string> PACURLs;
  std::vector<std::string> HTTPProxyEndpoints;

  friend bool operator==(const VeltoProxyOwnershipHints&,
                         const VeltoProxyOwnershipHints&) = default;
  using R = VeltoProxyOwnershipHints;
  static constexpr auto kFields =
      std::tuple{json::Field{"PACPath", &R::PACPath, json::Always},
                 json::Field{"PACURLs", &R::PACURLs, json::Always},
                 json::Field{"HTTPProxyEndpoints", &R::HTTPProxyEndpoints, json::Always}};
};

// The current user's settings as read. The zero record means no proxy settings at all.
struct ObservedProxyState {
  bool PACEnabled = false;  // a non-blank auto-config URL is set
  std::string PACURL;       // trimmed
  bool AutoDetectEnabled = false;
  bool HTTPEnabled = false;
  std::string HTTPHost, HTTPPort;
  bool HTTPSEnabled = false;  // a separate https entry (its endpoint is not kept)
  bool SOCKSEnabled = false;
  std::string SOCKSHost, SOCKSPort;
  // Something no request can express: an unknown scheme entry, an endpoint without host or port,
  // a piece without a key.
  bool Unrepresentable = false;

  friend bool operator==(const ObservedProxyState&, const ObservedProxyState&) = default;
};

}  // namespace velto::privileged
