// Diagnostics built from one daemon status: the destination trace, the general answer of how a
// target would be carried right now, and the runtime connection word the doctor and the trace
// share. Pure functions over copies: any thread, concurrently.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "state/daemon_status.h"
#include "state/trace.h"

namespace velto::diag {

// The status's tunnel state when it is one of "failed", "degraded", "starting", "stopping",
// "connected" or "reconfiguring" (exactly); otherwise "connected" when a proxy runtime is active
// or the connected source or target is not blank, else "disconnected".
std::string doctorRuntimeConnectionState(const state::DaemonStatus& status);

// The address a trace target names: "host" or "host:port", the host with any brackets around it
// removed, an IPv4 or IPv6 address (a zone is accepted), an IPv4-mapped address taken as IPv4.
// No trimming: a target with blanks around it is a domain.
std::optional<boost::asio::ip::address> ParseTraceTarget(std::string_view target);

// The general trace: never fails; a target that is no address is traced as a domain.
state::TraceDecision BuildTraceDecisionWithLiveRoute(
    std::string_view target, const std::optional<state::TraceLiveRoute>& live,
    const state::DaemonStatus& status);

}  // namespace velto::diag
