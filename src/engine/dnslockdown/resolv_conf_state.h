// The resolver file's exact state as a link state's RawConfig, and what the file names. The raw
// form is JSON with the file's bytes in base64, so any content (NUL bytes, CRLF, invalid UTF-8)
// survives the record; restoring it gives the same kind, mode, target and bytes.
//
//   std::string raw = encodeResolvConfRaw(*packetnet::readResolvConfState(path));
//   Result<packetnet::resolvConfFileState> back = decodeResolvConfRaw(raw);
//   resolvConfNames n = parseResolvConf(back->content);   // servers and search list
//
// Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/packetnet/resolv_conf_dns.h"

namespace velto::dnslockdown {

std::string encodeResolvConfRaw(const packetnet::resolvConfFileState& state);
// "decode resolv.conf recovery state: %w" for anything encodeResolvConfRaw did not write.
Result<packetnet::resolvConfFileState> decodeResolvConfRaw(std::string_view raw);

struct resolvConfNames {
  std::vector<std::string> servers;  // of "nameserver" lines that hold an address, canonical
  std::vector<std::string> search;   // of the last "search" or "domain" line, as the resolver does
};
// Lines end at LF (a CR before it is dropped); a line whose first word begins with "#" or ";" is
// a comment; other keywords ("options", "sortlist") are skipped; search names other than
// printable ASCII are left out.
resolvConfNames parseResolvConf(std::string_view bytes);

}  // namespace velto::dnslockdown
