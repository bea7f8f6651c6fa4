// The per-link DNS backend of a machine where systemd-resolved answers the applications: the
// emulated store (link_dns_store.h) keeps each link's settings, and while a link has servers
// resolved is told them with its search domains and the routing domain "~." (so every name goes
// to the tunnel's DNS) and made the default route:
//
//   resolvectl dns velto0 10.99.0.1 fd00::53
//   resolvectl domain velto0 corp.example ~.
//   resolvectl default-route velto0 yes
//
// When the link has no servers any more, or on Repair for every link the store lists with
// servers, "resolvectl revert velto0" gives the link back to resolved's own configuration.
// resolvectl is run by the absolute path it was found at (openMachineLinkDNS looks in the
// system's program folders, never through PATH). Commands run only when the link's settings
// changed.
//
// openMachineLinkDNS picks this machine's backend at start: resolved when /etc/resolv.conf links
// to resolved's stub (or its resolv.conf) and resolvectl is installed; else /etc/resolv.conf
// itself (resolv_conf_dns.h) when its folder or the file is writable; else it fails, naming the
// file: the emulated store alone is chosen only by a caller that asks for it.
//
// Threads: safe from any thread; commands are serialised under the backend's lock.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "engine/packetnet/link_dns_store.h"
#include "platform/process/process.h"

namespace velto::packetnet {

class resolvedDNS : public storeBackedDNS {
 public:
  struct Options {
    std::shared_ptr<linkDNSStore> store;  // required
    std::string resolvectl;               // required: an absolute path
    platform::ToolRunner run;             // optional: RunTool without a search path
    Clock* clock = nullptr;               // optional: bounds each run to 10 s
  };
  static Result<std::shared_ptr<resolvedDNS>> Open(Options opts);

  Status Set(const std::string& name, int index, AddressFamily family,
             const windowsDNSSettings& dns) override;

  // Reverts every link the store lists with servers (a daemon died while they were applied).
  Status Repair();

 private:
  explicit resolvedDNS(Options opts) : storeBackedDNS(opts.store), opts_(std::move(opts)) {}
  Status sync(const linkDNSEntry& e);  // under mu_
  Status run(std::vector<std::string> args);

  std::mutex mu_;
  Options opts_;
  std::map<std::string, std::vector<std::string>> applied_;  // link name: its servers + domains
};

struct machineLinkDNSOptions {
  std::shared_ptr<linkDNSStore> store;           // required
  std::filesystem::path kept;                    // the resolv.conf backend's kept original
  std::function<void(const std::string&)> warn;  // the resolv.conf backend's warnings
  std::filesystem::path resolv_conf = "/etc/resolv.conf";
  Clock* clock = nullptr;  // bounds each resolvectl run
  std::vector<std::filesystem::path> program_dirs = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};
};

// The backend chosen and its Repair run (what a daemon that died connected left is restored);
// a failed repair is returned with the backend, for the caller to warn about.
struct machineLinkDNS {
  std::shared_ptr<linkDNSBackend> backend;
  std::string kind;  // "resolved" or "resolv.conf"
  Status repair;
};
Result<machineLinkDNS> openMachineLinkDNS(machineLinkDNSOptions opts);

}  // namespace velto::packetnet
