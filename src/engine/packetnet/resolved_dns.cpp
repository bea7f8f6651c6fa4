/*
 * Turns the DNS settings stored for each link into resolvectl commands, and picks at start between
 * that and editing resolv.conf. Set writes the store first and then gives the stored entry to
 * sync, which compares it with applied_ and runs commands only on a difference. Repair reverts
 * links and empties applied_, so the next Set with servers sends everything again. sync and run
 * take no lock themselves: Set and Repair hold mu_ until their last command has ended.
 */
#include "engine/packetnet/resolved_dns.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "base/format.h"
#include "base/unicode.h"
#include "engine/packetnet/resolv_conf_dns.h"

namespace velto::packetnet {

namespace fs = std::filesystem;

namespace {

constexpr Duration kToolTimeout = std::chrono::seconds(10);

// A piece resolvectl takes as a value: no blanks or controls, and no leading "-" it would read
// as an option.
bool toolPiece(std::string_view s) {
  // The cast matters where char is signed: without it the bytes of a non-ASCII name would be
  // negative, compare below the blank and be refused.
  return !s.empty() && s[0] != '-' &&
         std::none_of(s.begin(), s.end(), [](char c) { return uint8_t(c) <= ' ' || c == 0x7f; });
}

void addToolPiece(std::vector<std::string>& out, std::string s) {
  // A refused or repeated piece is dropped without an error, so one bad value does not cost the
  // link its other servers or domains.
  if (toolPiece(s) && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
}

std::vector<std::string> servers(const linkDNSEntry& e) {
  std::vector<std::string> out;
  // Both families go into one list, IPv4 first, because "resolvectl dns" replaces the link's whole
  // server list; a command for each family would wipe out the other's servers.
  for (const linkDNSFamily* f : {&e.IPv4, &e.IPv6}) {
    for (const OptAddr& a : parseWindowsDNSNameServers(f->NameServer))
      addToolPiece(out, a.String());
  }
  return out;
}

std::vector<std::string> domains(const linkDNSEntry& e) {
  std::vector<std::string> out;
  for (const linkDNSFamily* f : {&e.IPv4, &e.IPv6}) {
    for (std::string& d : parseWindowsDNSSearchList(f->SearchList)) addToolPiece(out, d);
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<resolvedDNS>> resolvedDNS::Open(Options opts) {
  if (!opts.store) return Fail(Error::New("resolved DNS requires a store"));
  if (!fs::path(opts.resolvectl).is_absolute())
    return Fail(Error::New("resolved DNS requires resolvectl's absolute path"));
  if (!opts.run) opts.run = platform::SystemToolRunner("");
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<resolvedDNS>(new resolvedDNS(std::move(opts)));
}

Status resolvedDNS::Set(const std::string& name, int index, AddressFamily family,
                        const windowsDNSSettings& dns) {
  std::lock_guard lk(mu_);
  if (Status st = opts_.store->Set(name, index, family, dns); !st) return st;
  for (const linkDNSEntry& e : opts_.store->Entries()) {
    // The stored entry is used rather than dns, which holds the settings of one family only; sync
    // needs both.
    if (e.Name == name && e.Index == index) return sync(e);
  }
  return {};
}

Status resolvedDNS::Repair() {
  std::lock_guard lk(mu_);
  std::vector<Error> errs;
  for (const linkDNSEntry& e : opts_.store->Entries()) {
    // sync refuses the same names and sends nothing for a link without servers, so there is
    // nothing of ours to revert on these. A failed revert is collected and the loop goes on to the
    // other links.
    if (!toolPiece(e.Name) || servers(e).empty()) continue;
    if (Status st = run({"revert", e.Name}); !st) errs.push_back(st.error());
  }
  applied_.clear();
  if (Error err = errors::Join(std::move(errs))) return Fail(err);
  return {};
}

Status resolvedDNS::sync(const linkDNSEntry& e) {
  if (!toolPiece(e.Name)) return Fail(Error::New(Sprintf("link name %q cannot be passed", e.Name)));
  std::vector<std::string> srv = servers(e);
  std::vector<std::string> want = srv;
  std::vector<std::string> dom = domains(e);
  // The mark keeps the two lists apart in the comparison: server A with domain B must not look
  // equal to servers A and B.
  want.push_back("|");
  want.insert(want.end(), dom.begin(), dom.end());
  auto it = applied_.find(e.Name);
  // The servers alone decide: search domains without a server are never sent.
  if (srv.empty()) {
    if (it == applied_.end()) return {};
    applied_.erase(it);
    return run({"revert", e.Name});
  }
  if (it != applied_.end() && it->second == want) return {};
  // Forgotten before the first command, so that if one of the three fails, a repeated Set with the
  // same settings runs them all again instead of returning early above.
  applied_.erase(e.Name);
  std::vector<std::string> dnsArgs = {"dns", e.Name};
  dnsArgs.insert(dnsArgs.end(), srv.begin(), srv.end());
  if (Status st = run(dnsArgs); !st) return st;
  std::vector<std::string> domArgs = {"domain", e.Name};
  domArgs.insert(domArgs.end(), dom.begin(), dom.end());
  // Added even when dom is empty, so the command has a value to set; with only a link name
  // resolvectl would print the domains instead.
  domArgs.push_back("~.");
  if (Status st = run(domArgs); !st) return st;
  if (Status st = run({"default-route", e.Name, "yes"}); !st) return st;
  applied_[e.Name] = std::move(want);
  return {};
}

Status resolvedDNS::run(std::vector<std::string> args) {
  // With the program path in front, args[1] is the subcommand, which the error text below relies
  // on.
  args.insert(args.begin(), opts_.resolvectl);
  platform::ToolOutput out;
  // The limit holds for one command, so a sync of three may take up to three times as long.
  // Without a clock the command runs with no time limit.
  if (opts_.clock) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kToolTimeout, *opts_.clock);
    out = opts_.run(ctx, args);
    cancel();
  } else {
    out = opts_.run(Context::Background(), args);
  }
  if (!out.err) return {};
  std::string text = unicode::TrimSpace(out.output);
  return Fail(
      errors::Errorf("resolvectl %s: %w%s", args[1], out.err, text.empty() ? "" : ": " + text));
}

Result<machineLinkDNS> openMachineLinkDNS(machineLinkDNSOptions opts) {
  if (!opts.store) return Fail(Error::New("machine DNS requires a store"));
  // The link's target as written (resolved's folder need not be readable to us).
  std::error_code ec;
  fs::path target = fs::read_symlink(opts.resolv_conf, ec);
  // A relative link is read from the file's own folder: "../run/systemd/resolve/stub-resolv.conf"
  // in /etc becomes "/etc/../run/systemd/resolve/stub-resolv.conf", which normalizes to the path
  // compared below. A plain file makes read_symlink fail, and ec then keeps stub false.
  if (!ec && target.is_relative()) target = opts.resolv_conf.parent_path() / target;
  target = target.lexically_normal();
  bool stub = !ec && (target == "/run/systemd/resolve/stub-resolv.conf" ||
                      target == "/run/systemd/resolve/resolv.conf");
  if (stub) {
    for (const fs::path& dir : opts.program_dirs) {
      fs::path tool = dir / "resolvectl";
      // The first folder with an executable resolvectl wins. If none has one, control falls
      // through to the resolv.conf backend; once one is found, a failed Open is returned and not
      // papered over by that fallback.
      if (::access(tool.c_str(), X_OK) != 0) continue;
      Result<std::shared_ptr<resolvedDNS>> r = resolvedDNS::Open(
          {.store = opts.store, .resolvectl = tool.native(), .clock = opts.clock});
      if (!r) return Fail(r.error());
      Status repair = (*r)->Repair();
      return machineLinkDNS{*r, "resolved", repair};
    }
  }
  // Checked only here because the resolved backend does not use the path.
  if (opts.kept.empty()) return Fail(Error::New("machine DNS requires a kept-original path"));
  // The file is replaced by a rename in its folder where the folder is writable, else rewritten
  // in place (a file bound writable over a read-only /etc, as the service's unit does). Where
  // neither can be written the machine's DNS cannot be set: an error, never the emulated store,
  // which would leave the applications on the LAN's resolver.
  if (::access(opts.resolv_conf.parent_path().c_str(), W_OK) != 0 &&
      ::access(opts.resolv_conf.c_str(), W_OK) != 0) {
    return Fail(errors::Errorf("set machine DNS: %s cannot be written: %s",
                               opts.resolv_conf.native(), std::strerror(errno)));
  }
  Result<std::shared_ptr<resolvConfDNS>> r = resolvConfDNS::Open(
      {.store = opts.store, .kept = opts.kept, .warn = opts.warn, .resolv_conf = opts.resolv_conf});
  if (!r) return Fail(r.error());
  Status repair = (*r)->Repair();
  return machineLinkDNS{*r, "resolv.conf", repair};
}

}  // namespace velto::packetnet
