// The DNS half of the repair of a packet working directory that no runtime uses: every
// per-tunnel lock-down snapshot a crashed run left there is restored and retired, and the DNS
// guard cleared, so that a crash leaves neither the tunnel's DNS nor the guard behind. The
// packet controller runs it (through packetnet's stale repair) when no runtime runs and no shared
// recovery record is in force.
//
//   auto [result, err] = repairStaleDNSLockdownSnapshots(ctx, workDir, factory);
//
// A failed restore, retirement or guard clearing is a "verify_failed" result with no error; an
// unreadable file or a done context is an error with an empty result, once the guard is cleared.
// The repair stops at the first file that fails. Synchronous, on the caller's thread; no lock.
#pragma once

#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "engine/dnslockdown/lockdown_backend.h"
#include "state/results.h"

namespace velto::dnslockdown {

std::pair<state::VPNRepairResult, Error> repairStaleDNSLockdownSnapshots(
    const Context& ctx, const std::string& workingDir, const newDNSLockdownBackendFunc& factory);

}  // namespace velto::dnslockdown
