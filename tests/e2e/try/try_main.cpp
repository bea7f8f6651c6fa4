// scripts/try's last step: the proxy chain with each step printed, exit status 0 when every step
// passed, 1 at the first failing one (named, with its log's tail), 2 for a wrong call.
//
//   velto_try [--keep]      --keep: leave the run's folder (logs, state) and print its path and
//                           every log in it
#include <unistd.h>

#include <cstring>
#include <iostream>

#include "e2e/proxy_chain.h"

int main(int argc, char** argv) {
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--keep") == 0) {
      keep = true;
    } else {
      std::cerr << "usage: velto_try [--keep]\n";
      return 2;
    }
  }
  if (::geteuid() != 0) {
    std::cerr << "velto_try: needs root for its private network namespace\n";
    return 2;
  }
  velto::e2e::DaemonHarness h;
  if (keep) h.KeepFolder();
  velto::e2e::ProxyChainOptions o;
  o.out = &std::cout;
  velto::e2e::ProxyChainResult r = velto::e2e::RunProxyChain(h, o);
  if (keep) {
    std::cout << "the run's folder is kept: " << h.dir().string() << std::endl;
    std::cout << "its logs:" << std::endl;
    for (const auto& f : h.LogFiles()) std::cout << "  " << f.string() << std::endl;
  }
  return r.err ? 1 : 0;
}
