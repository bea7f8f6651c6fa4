// The per-link DNS backend of a machine whose applications resolve through /etc/resolv.conf
// itself (no resolver service): the emulated store (link_dns_store.h) keeps each link's settings,
// and while any link has servers the file lists them, with the search domains of every link.
//
//   auto dns = resolvConfDNS::Open({.store = store, .kept = runtime / "network" /
//                                   "resolv_conf_original.json", .warn = warn});
//   (*dns)->Repair();          // at start: a daemon that died connected left the original kept
//   api = linuxNetworkAPI::Create({.metrics = m, .dns = *dns});
//
// Before the first write the original is kept beside the daemon's state (its bytes, mode, and
// whether it was a symbolic link and its target, or that there was none); the file is then
// replaced atomically (renamed over, so a symbolic link is replaced, not written through; a file
// that is a mount point, as containers bind it, is rewritten in place). When no link has servers
// any more, or on Repair, the original comes back and the kept copy is removed. A file that
// changed under us since we wrote it is left alone and reported through `warn`; the kept copy is
// then dropped, as the file is no longer ours, and later changes leave it alone until no link has
// servers.
//
// Threads: safe from any thread; writes are serialised under the backend's lock.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/packetnet/link_dns_store.h"

namespace velto::packetnet {

class resolvConfDNS : public storeBackedDNS {
 public:
  struct Options {
    std::shared_ptr<linkDNSStore> store;           // required
    std::filesystem::path kept;                    // required: the kept original's file
    std::function<void(const std::string&)> warn;  // optional
    std::filesystem::path resolv_conf = "/etc/resolv.conf";
  };
  static Result<std::shared_ptr<resolvConfDNS>> Open(Options opts);

  Status Set(const std::string& name, int index, AddressFamily family,
             const windowsDNSSettings& dns) override;

  // Restores the original a daemon kept, when there is one (it died connected).
  Status Repair();

 private:
  explicit resolvConfDNS(Options opts) : storeBackedDNS(opts.store), opts_(std::move(opts)) {}
  Status sync();     // under mu_
  Status restore();  // under mu_

  std::mutex mu_;
  bool yielded_ = false;  // a foreign edit was seen: the file is not ours until no link has servers
  Options opts_;
};

// The resolver file exactly as it stands: missing, a symbolic link (its target; the content it
// reaches, when any, for reading only) or a regular file (its bytes and mode). The DNS lock-down
// keeps this in its own crash record, so it reads and writes the file through these and keeps no
// original here.
struct resolvConfFileState {
  bool exists = false;
  bool symlink = false;
  std::string target;
  std::string content;
  mode_t mode = 0;
  friend bool operator==(const resolvConfFileState&, const resolvConfFileState&) = default;
};
// A regular file larger than 1 MiB, or anything but a file or a link, is an error.
Result<resolvConfFileState> readResolvConfState(const std::filesystem::path& p);
// Puts the state back: the file removed, the link made again (renamed over the path), or the
// bytes written with the mode through writeResolvConfFile.
Status writeResolvConfState(const std::filesystem::path& p, const resolvConfFileState& state);
// Replaced atomically; a path that is a mount point (rename gives EBUSY) or a writable file in a
// read-only folder is rewritten in place, truncated and flushed.
Status writeResolvConfFile(const std::filesystem::path& p, std::string_view data, mode_t mode);
// The program's comment, then the servers and the search domains given, in order (pieces that
// would break the file's syntax are dropped).
std::string resolvConfTextOf(const std::vector<std::string>& servers,
                             const std::vector<std::string>& search);

// What the file says while links have DNS: a comment naming the program, then the servers and
// the search domains of every link (pieces that would break the file's syntax are dropped).
std::string resolvConfText(const std::vector<linkDNSEntry>& links);

}  // namespace velto::packetnet
