/*
 * Keeps per-link DNS entries in memory and mirrors them to a JSON file, converting between address
 * lists and comma-joined texts on the way. Open loads the file, drops entries of links that no
 * longer exist and writes the rest back. After that each setter finds or creates its entry and
 * saves the whole file before it returns, all under one hold of mu_, while getters parse the
 * stored texts anew and create nothing.
 */
#include "engine/packetnet/link_dns_store.h"

#include <algorithm>

#include "base/format.h"
#include "base/unicode.h"
#include "platform/file/atomic_file.h"

namespace velto::packetnet {

namespace {

std::vector<std::string> dnsPieces(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  // Runs at each separator and once more after the loop, since the last piece has no separator
  // behind it. For "a, b" it runs three times and the middle run adds nothing.
  auto flush = [&] {
    std::string p = unicode::TrimSpace(cur);
    if (!p.empty()) out.push_back(std::move(p));
    cur.clear();
  };
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      flush();
    } else {
      cur += c;
    }
  }
  flush();
  return out;
}

std::string joinComma(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

}  // namespace

std::vector<OptAddr> parseWindowsDNSNameServers(std::string_view text) {
  std::vector<OptAddr> out;
  for (const std::string& p : dnsPieces(text)) {
    if (std::optional<netaddr::IPText> ip = netaddr::ParseIP(p, /*allow_zone=*/true)) {
      out.push_back(*ip);
    }
  }
  return out;
}

std::vector<std::string> parseWindowsDNSSearchList(std::string_view text) {
  return dnsPieces(text);
}

// Zero addresses are left out, so a list holding nothing else gives the same empty text as an
// empty list.
std::string joinAddrStrings(const std::vector<OptAddr>& addrs) {
  std::vector<std::string> parts;
  for (const OptAddr& a : addrs) {
    if (!a.IsZero()) parts.push_back(a.String());
  }
  return joinComma(parts);
}

Result<linkDNSFile> parseLinkDNSFile(std::string_view data) {
  linkDNSFile f;
  if (Status st = json::Unmarshal(data, f); !st) {
    return Fail(errors::Errorf("decode link DNS store: %w", st.error()));
  }
  return f;
}

Result<std::shared_ptr<linkDNSStore>> linkDNSStore::Open(std::filesystem::path path,
                                                         const std::vector<Link>& links) {
  std::shared_ptr<linkDNSStore> s(new linkDNSStore(path));
  if (path.empty()) return s;
  // Reads at most 1 MiB (1 << 20 bytes).
  Result<std::string> data = platform::ReadRegularFile(path, 1 << 20);
  if (!data) {
    // Nothing is written here; the file first appears when a setter saves.
    if (errors::CodeOf(data.error()) == std::errc::no_such_file_or_directory) return s;
    return Fail(errors::Errorf("read link DNS store: %w", data.error()));
  }
  Result<linkDNSFile> f = parseLinkDNSFile(*data);
  if (!f) return Fail(f.error());
  // Name and index must both match. If velto0 had index 7 and was created again with index 9, the
  // entry for 7 goes and the new link does not inherit its DNS.
  std::erase_if(f->Links, [&](const linkDNSEntry& e) {
    return std::find(links.begin(), links.end(), Link{e.Name, e.Index}) == links.end();
  });
  s->file_ = std::move(*f);
  // No one else holds the store yet; the lock keeps to save's rule that mu_ is held.
  std::lock_guard lk(s->mu_);
  if (Status st = s->save(); !st) return Fail(st.error());
  return s;
}

// The reference points into file_.Links and is valid only until the next entry is added, so
// callers use it under the same hold of mu_.
linkDNSEntry& linkDNSStore::entry(const std::string& name, int index) {
  for (linkDNSEntry& e : file_.Links) {
    if (e.Name == name && e.Index == index) return e;
  }
  file_.Links.push_back({.Name = name, .Index = index});
  return file_.Links.back();
}

Status linkDNSStore::save() {
  if (path_.empty()) return {};
  return platform::WriteFileAtomic(path_, json::Marshal(file_),
                                   {.mode = 0600, .create_parent = true, .what = "link DNS store"});
}

windowsDNSSettings linkDNSStore::Get(const std::string& name, int index, AddressFamily family) {
  std::lock_guard lk(mu_);
  for (const linkDNSEntry& e : file_.Links) {
    if (e.Name != name || e.Index != index) continue;
    // Any family other than 6 is taken as IPv4, here and in Set.
    const linkDNSFamily& f = family == 6 ? e.IPv6 : e.IPv4;
    return {parseWindowsDNSNameServers(f.NameServer), parseWindowsDNSSearchList(f.SearchList)};
  }
  return {};
}

Status linkDNSStore::Set(const std::string& name, int index, AddressFamily family,
                         const windowsDNSSettings& dns) {
  std::lock_guard lk(mu_);
  linkDNSEntry& e = entry(name, index);
  linkDNSFamily& f = family == 6 ? e.IPv6 : e.IPv4;
  f.NameServer = joinAddrStrings(dns.Servers);
  if (!dns.SearchDomains.empty()) f.SearchList = joinComma(dns.SearchDomains);
  return save();
}

std::vector<linkDNSEntry> linkDNSStore::Entries() {
  std::lock_guard lk(mu_);
  return file_.Links;
}

windowsIPv6DNSAutoConfig linkDNSStore::GetAutoConfig(const std::string& name, int index) {
  std::lock_guard lk(mu_);
  for (const linkDNSEntry& e : file_.Links) {
    if (e.Name != name || e.Index != index) continue;
    // An unset flag reads as true, so a link where only one flag was recorded, or neither, still
    // reports the default for the rest.
    return {e.IPv6DHCP.value_or(true), e.IPv6RABasedDNS.value_or(true)};
  }
  return {true, true};
}

Status linkDNSStore::SetAutoConfig(const std::string& name, int index,
                                   const windowsIPv6DNSAutoConfig& c) {
  std::lock_guard lk(mu_);
  linkDNSEntry& e = entry(name, index);
  e.IPv6DHCP = c.DHCP;
  e.IPv6RABasedDNS = c.RABasedDNS;
  return save();
}

}  // namespace velto::packetnet
