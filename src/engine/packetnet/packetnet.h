// The packet engine's network code: the network plans of the two transports (plans.h), the
// status built from a plan with the text forms of routes (status.h), the network
// configuration's logging channel and warnings (logging.h, warnings.h), the operations that
// apply a plan and undo it (operations.h, builder.h, runner.h) over the network API
// (network_api.h; this machine's: linux_network_api.h with its per-link DNS in link_dns_store.h
// or resolv_conf_dns.h or resolved_dns.h, chosen by openMachineLinkDNS), and the scoped egress
// dialer (scoped_egress.h); the configurator that applies a plan and restores a snapshot
// (configurator.h) and the network handle that undoes, follows, repairs and reports an applied
// plan (network_handle.h, with the routing table checks of route_checks.h); the network
// snapshot files and the restore of stale ones (snapshot_files.h) and the repair of a working
// directory no runtime uses (stale_repair.h); the apply of a plan and the applied configuration
// that follows the primary routes (applied_config.h). The packet controller sits above it.
#pragma once

#include "engine/packetnet/applied_config.h"
#include "engine/packetnet/builder.h"
#include "engine/packetnet/configurator.h"
#include "engine/packetnet/link_dns_store.h"
#include "engine/packetnet/linux_network_api.h"
#include "engine/packetnet/logging.h"
#include "engine/packetnet/network_api.h"
#include "engine/packetnet/network_handle.h"
#include "engine/packetnet/operations.h"
#include "engine/packetnet/plans.h"
#include "engine/packetnet/resolv_conf_dns.h"
#include "engine/packetnet/resolved_dns.h"
#include "engine/packetnet/route_checks.h"
#include "engine/packetnet/runner.h"
#include "engine/packetnet/scoped_egress.h"
#include "engine/packetnet/snapshot_files.h"
#include "engine/packetnet/stale_repair.h"
#include "engine/packetnet/status.h"
#include "engine/packetnet/warnings.h"
