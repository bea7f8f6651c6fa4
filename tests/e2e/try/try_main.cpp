// scripts/try's last step: the proxy chain (or, with --wireguard, WireGuard mode; with --vpn, VPN
// mode) with each step
// printed, exit status 0 when every step passed, 1 at the first failing one (named, with its
// log's tail), 2 for a wrong call.
//
//   velto_try [--keep] [--wireguard | --vpn]
//                           --keep: leave the run's folder (logs, state) and print its path and
//                           every log in it; --wireguard: the chain of e2e/wireguard_chain.h;
//                           --vpn: the chain of e2e/vpn_chain.h
#include <unistd.h>

#include <cstring>
#include <iostream>

#include "e2e/proxy_chain.h"
#include "e2e/vpn_chain.h"
#include "e2e/wireguard_chain.h"

int main(int argc, char** argv) {
  bool keep = false, wireguard = false, vpn = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--keep") == 0) {
      keep = true;
    } else if (std::strcmp(argv[i], "--wireguard") == 0) {
      wireguard = true;
    } else if (std::strcmp(argv[i], "--vpn") == 0) {
      vpn = true;
    } else {
      std::cerr << "usage: velto_try [--keep] [--wireguard | --vpn]\n";
      return 2;
    }
  }
  if (::geteuid() != 0) {
    std::cerr << "velto_try: needs root for its private network namespace\n";
    return 2;
  }
  velto::e2e::DaemonHarness h;
  if (keep) h.KeepFolder();
  velto::Error err;
  if (wireguard && vpn) {
    std::cerr << "usage: velto_try [--keep] [--wireguard | --vpn]\n";
    return 2;
  }
  if (vpn) {
    velto::e2e::VPNChainOptions o;
    o.out = &std::cout;
    err = velto::e2e::RunVPNChain(h, o).err;
  } else if (wireguard) {
    velto::e2e::WireGuardChainOptions o;
    o.out = &std::cout;
    err = velto::e2e::RunWireGuardChain(h, o).err;
  } else {
    velto::e2e::ProxyChainOptions o;
    o.out = &std::cout;
    err = velto::e2e::RunProxyChain(h, o).err;
  }
  if (keep) {
    std::cout << "the run's folder is kept: " << h.dir().string() << std::endl;
    std::cout << "its logs:" << std::endl;
    for (const auto& f : h.LogFiles()) std::cout << "  " << f.string() << std::endl;
  }
  return err ? 1 : 0;
}
