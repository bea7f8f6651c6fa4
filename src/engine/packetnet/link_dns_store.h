// The emulated per-link DNS of this platform: the servers and search list of each family and the
// IPv6 DNS auto-configuration that the network API's DNS calls read and set, kept per link (name
// and index) in a file of the daemon's state folder, so that the crash repair can restore what a
// dead daemon changed. Nothing resolves through it; it stands where a machine without a resolver
// service of its own keeps per-interface DNS.
//
//   auto store = linkDNSStore::Open("/run/velto/network/link_dns.json", {{"velto0", 7}});
//   store->Set("velto0", 7, 4, settings);   // written at once (atomically, mode 0600)
//
// Each family keeps the platform's texts (servers joined by ",", the search list by ","), read
// back with parseWindowsDNSNameServers and parseWindowsDNSSearchList. An empty server list clears
// that family's servers; an empty search list leaves the list alone. Auto-configuration defaults
// to DHCP and router advertisements both enabled.
//
// Threads: safe from any thread; writes are serialised under the store's lock.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "engine/packetnet/operations.h"

namespace velto::packetnet {

// Split at ",", blanks, tabs, CR and LF, empty pieces dropped; servers that are no address are
// skipped (a zone is kept), search domains trimmed. Order kept.
std::vector<OptAddr> parseWindowsDNSNameServers(std::string_view text);
std::vector<std::string> parseWindowsDNSSearchList(std::string_view text);
// The addresses' texts joined by ",".
std::string joinAddrStrings(const std::vector<OptAddr>& addrs);

struct linkDNSFamily {
  std::string NameServer;
  std::string SearchList;
  static constexpr auto kFields =
      std::tuple{json::Field{"name_server", &linkDNSFamily::NameServer, json::OmitEmpty},
                 json::Field{"search_list", &linkDNSFamily::SearchList, json::OmitEmpty}};
};

struct linkDNSEntry {
  std::string Name;
  int Index = 0;
  linkDNSFamily IPv4;
  linkDNSFamily IPv6;
  std::optional<bool> IPv6DHCP;
  std::optional<bool> IPv6RABasedDNS;
  static constexpr auto kFields =
      std::tuple{json::Field{"name", &linkDNSEntry::Name, json::Always},
                 json::Field{"index", &linkDNSEntry::Index, json::Always},
                 json::Field{"ipv4", &linkDNSEntry::IPv4, json::Always},
                 json::Field{"ipv6", &linkDNSEntry::IPv6, json::Always},
                 json::Field{"ipv6_dhcp", &linkDNSEntry::IPv6DHCP, json::OmitEmpty},
                 json::Field{"ipv6_ra_based_dns", &linkDNSEntry::IPv6RABasedDNS, json::OmitEmpty}};
};

struct linkDNSFile {
  std::vector<linkDNSEntry> Links;
  static constexpr auto kFields =
      std::tuple{json::Field{"links", &linkDNSFile::Links, json::Always}};
};

// The file's content; malformed data is an error.
Result<linkDNSFile> parseLinkDNSFile(std::string_view data);

// Where the network API keeps per-link DNS: this emulated store, or a backend that also changes
// what the machine's applications resolve through (resolv_conf_dns.h).
class linkDNSBackend {
 public:
  virtual ~linkDNSBackend() = default;
  virtual windowsDNSSettings Get(const std::string& name, int index, AddressFamily family) = 0;
  virtual Status Set(const std::string& name, int index, AddressFamily family,
                     const windowsDNSSettings& dns) = 0;
  virtual windowsIPv6DNSAutoConfig GetAutoConfig(const std::string& name, int index) = 0;
  virtual Status SetAutoConfig(const std::string& name, int index,
                               const windowsIPv6DNSAutoConfig& c) = 0;
};

class linkDNSStore : public linkDNSBackend {
 public:
  using Link = std::pair<std::string, int>;  // name, index
  // The store of path (an empty path keeps it in memory), its entries of links that are not
  // among `links` dropped. A missing file is an empty store; an unreadable or malformed one is
  // an error.
  static Result<std::shared_ptr<linkDNSStore>> Open(std::filesystem::path path,
                                                    const std::vector<Link>& links);

  windowsDNSSettings Get(const std::string& name, int index, AddressFamily family) override;
  Status Set(const std::string& name, int index, AddressFamily family,
             const windowsDNSSettings& dns) override;
  windowsIPv6DNSAutoConfig GetAutoConfig(const std::string& name, int index) override;
  Status SetAutoConfig(const std::string& name, int index,
                       const windowsIPv6DNSAutoConfig& c) override;
  // Every link's entry as it stands.
  std::vector<linkDNSEntry> Entries();

 private:
  explicit linkDNSStore(std::filesystem::path path) : path_(std::move(path)) {}
  linkDNSEntry& entry(const std::string& name, int index);  // under mu_
  Status save();                                            // under mu_

  std::mutex mu_;
  std::filesystem::path path_;
  linkDNSFile file_;
};

// A backend that keeps each link's settings in the store and changes the machine only when
// servers or search domains are set: reads and the IPv6 auto-configuration go to the store.
class storeBackedDNS : public linkDNSBackend {
 public:
  windowsDNSSettings Get(const std::string& name, int index, AddressFamily family) override {
    return store_->Get(name, index, family);
  }
  windowsIPv6DNSAutoConfig GetAutoConfig(const std::string& name, int index) override {
    return store_->GetAutoConfig(name, index);
  }
  Status SetAutoConfig(const std::string& name, int index,
                       const windowsIPv6DNSAutoConfig& c) override {
    return store_->SetAutoConfig(name, index, c);
  }

 protected:
  explicit storeBackedDNS(std::shared_ptr<linkDNSStore> store) : store_(std::move(store)) {}
  std::shared_ptr<linkDNSStore> store_;
};

}  // namespace velto::packetnet
