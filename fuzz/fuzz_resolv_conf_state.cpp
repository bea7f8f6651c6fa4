// Arbitrary bytes as the resolver file and as its recorded raw state: the reader of the file
// (comments, CRLF, NUL bytes, long lines, options lines) never crashes and names only canonical
// addresses; any bytes turned into the raw state and back are the same bytes; a raw state that
// decodes encodes again to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/dnslockdown/resolv_conf_state.h"
#include "netaddr/text.h"

using namespace velto;
using namespace velto::dnslockdown;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  resolvConfNames n = parseResolvConf(in);
  for (const std::string& s : n.servers) {
    if (!netaddr::ParseIP(s, true)) std::abort();
  }
  for (const std::string& d : n.search) {
    for (char c : d) {
      if (c <= ' ' || c >= 0x7f) std::abort();
    }
  }

  packetnet::resolvConfFileState file{.exists = true, .content = in, .mode = 0644};
  Result<packetnet::resolvConfFileState> back = decodeResolvConfRaw(encodeResolvConfRaw(file));
  if (!back || back->content != in || back->mode != 0644 || back->symlink) std::abort();
  if (!in.empty()) {
    packetnet::resolvConfFileState link{.exists = true, .symlink = true, .target = in};
    back = decodeResolvConfRaw(encodeResolvConfRaw(link));
    // A target of invalid UTF-8 is not kept byte for byte by JSON text; it still decodes.
    if (!back || !back->symlink) std::abort();
  }

  if (Result<packetnet::resolvConfFileState> raw = decodeResolvConfRaw(in)) {
    const std::string again = encodeResolvConfRaw(*raw);
    Result<packetnet::resolvConfFileState> twice = decodeResolvConfRaw(again);
    if (!twice || !(*twice == *raw) || encodeResolvConfRaw(*twice) != again) std::abort();
  }
  return 0;
}
