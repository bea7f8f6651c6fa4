// Saved Windows DNS links that predate family lists, completed and projected onto a link's
// present state, so that recovery puts back only what the runtime that saved them changed.
// Only links of the layer "windows_dns_client" (the emulated per-link store's word) are completed;
// every other layer is left as it is. Pure functions.
#pragma once

#include "engine/dnslockdown/lockdown_snapshot.h"

namespace velto::dnslockdown {

inline constexpr std::string_view kWindowsDNSClientLayer = "windows_dns_client";

// A "windows_dns_client" link without families gets those of its servers ("ipv4" alone when
// none), plus "ipv4" and "ipv6" when it was primary; others come back unchanged.
DNSLockdownLinkState legacyWindowsDNSLink(const DNSLockdownLinkState& link);
// The completed family lists hold the same words.
bool windowsDNSRecoveryFamiliesEqual(const DNSLockdownLinkState& a, const DNSLockdownLinkState& b);
// The present link with the saved servers of the families the saved link covers, its search list
// when the plan sets one, and its IPv6 switches when both sides cover IPv6.
DNSLockdownLinkState projectLegacyWindowsOriginal(const DNSLockdownLinkState& saved,
                                                  const DNSLockdownLinkState& present,
                                                  const DNSLockdownPlan& plan);

}  // namespace velto::dnslockdown
