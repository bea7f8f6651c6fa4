// Diagnostics built from one daemon status: the doctor's report, the destination trace, the
// general answer of how a target would be carried right now, and the runtime connection word the
// doctor and the trace share. Pure functions over copies: any thread, concurrently.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "diag/wintun.h"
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

// The doctor's report over the file locations and one status, for the daemon's route and for
// the command line without a daemon alike. Never fails: a failed look-up is a row. The rows come
// in a fixed order; on "windows" the four Wintun rows end the report.
state::DoctorReport BuildDoctorReport(const config::Paths& paths,
                                      const state::DaemonStatus& status);
// The same with the platform word, the process and the Wintun snapshot reader given.
state::DoctorReport BuildDoctorReportWithOptions(const config::Paths& paths,
                                                 const state::DaemonStatus& status,
                                                 const DoctorOptions& opts);

// The "runtime" row as the text output shows it for a live status: when the row is the one the
// doctor builds from this status, the same row with the status's own mode text (an automatic
// connection names its tunnel); any other row, or a runtime row of another status, unchanged.
state::DoctorCheck RuntimeCheckForText(const state::DoctorCheck& check,
                                       const state::DaemonStatus& status);

}  // namespace velto::diag
