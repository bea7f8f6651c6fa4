// The DNS guard: while a VPN runtime holds the DNS lock-down, DNS (ports 53 and 853, UDP and
// TCP) may leave only through the tunnel, loopback or the daemon's own sockets.
//
// Ownership and threads: one guard per process, made at the composition root and shared by
// reference with every DNS lock-down backend, so a repair that clears it reaches the rules an
// earlier backend applied. Its rules live as long as it holds them or the process lives; nothing
// is written to disk. Apply, Clear and Active may be called from any thread.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace velto::dnsguard {

class Guard {
 public:
  virtual ~Guard() = default;
  // Guards DNS outside the tunnel link (trimmed; empty changes nothing). ipv6_mode
  // "block_no_tunnel" blocks all other IPv6 outside the tunnel as well. A second Apply makes
  // the new rules before it drops the old ones.
  virtual Status Apply(const Context& ctx, const std::string& tunnel_link,
                       const std::string& ipv6_mode) = 0;
  virtual Status Clear(const Context& ctx) = 0;
  virtual bool Active() = 0;
};

}  // namespace velto::dnsguard
