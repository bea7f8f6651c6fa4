// The answer of a destination trace: how the running connection would carry traffic to one
// target, and the live route the packet runtime reports for an address.
#pragma once

#include <string>

#include "base/json.h"

namespace velto::state {

struct TraceDecision {
  std::string Target;
  // "direct", "veltovpn", "wireguard", "veltosocks-v35" or "block"; a veltovpn runtime's own
  // trace answers "proxy", "direct", "block" or "unknown".
  std::string Route;
  std::string MatchedRoute;
  std::string RouteFallback;
  std::string RouteSource;
  std::string RouteRule;
  std::string RouteInput;  // "ip", "domain" or "fake-ip"
  std::string DNSAction;
  std::string RuntimeState;
  std::string RuntimeKind;
  std::string LiveRouteInterface;
  std::string SelectedNodeID;
  std::string ConnectedNodeID;
  std::string TunnelStrategy;

  using R = TraceDecision;
  static constexpr auto kFields =
      std::tuple{json::Field{"target", &R::Target, json::Always},
                 json::Field{"route", &R::Route, json::Always},
                 json::Field{"matched_route", &R::MatchedRoute, json::OmitEmpty},
                 json::Field{"route_fallback", &R::RouteFallback, json::OmitEmpty},
                 json::Field{"route_source", &R::RouteSource, json::OmitEmpty},
                 json::Field{"route_rule", &R::RouteRule, json::OmitEmpty},
                 json::Field{"route_input", &R::RouteInput, json::OmitEmpty},
                 json::Field{"dns_action", &R::DNSAction, json::OmitEmpty},
                 json::Field{"runtime_state", &R::RuntimeState, json::OmitEmpty},
                 json::Field{"runtime_kind", &R::RuntimeKind, json::OmitEmpty},
                 json::Field{"live_route_interface", &R::LiveRouteInterface, json::OmitEmpty},
                 json::Field{"selected_node_id", &R::SelectedNodeID, json::OmitEmpty},
                 json::Field{"connected_node_id", &R::ConnectedNodeID, json::OmitEmpty},
                 json::Field{"tunnel_strategy", &R::TunnelStrategy, json::Always}};
};

// The interface the live routing table would use for an address; no JSON form.
struct TraceLiveRoute {
  std::string Interface;
  bool Tunnel = false;  // that interface is the system's tunnel
};

}  // namespace velto::state
