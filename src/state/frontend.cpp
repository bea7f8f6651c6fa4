/*
 * Picks the host and port of the first stored SOCKS5 listener, using the default listeners when
 * none are stored. The first listener that matches decides the outcome: if its address or port
 * does not parse, the call fails instead of trying later entries.
 */
#include "state/frontend.h"

#include "base/format.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "netaddr/text.h"
#include "state/parse_int.h"

namespace velto::state {

Result<std::pair<std::string, int>> defaultSOCKS5Frontend(const std::vector<Listener>& stored) {
  const std::vector<Listener> listeners = stored.empty() ? DefaultListeners() : stored;
  for (const Listener& l : listeners) {
    if (!unicode::EqualFold(unicode::TrimSpace(l.Scheme), "socks5")) continue;
    auto hp = netaddr::SplitHostPort(l.Address);
    if (!hp) {
      return Fail(errors::Errorf("parse socks5 listener address %q: %w", l.Address, hp.error()));
    }
    std::optional<int64_t> port = ParseDecimalInt64(hp->second);
    // Parsing yields 64 bits, so the range is checked before the narrowing cast to int below;
    // 4294967297 would otherwise not survive it.
    if (!port || *port < INT32_MIN || *port > INT32_MAX) {
      Error cause = port
                        ? errors::Errorf("strconv.Atoi: parsing %q: value out of range", hp->second)
                        : errors::Errorf("strconv.Atoi: parsing %q: invalid syntax", hp->second);
      return Fail(errors::Errorf("parse socks5 listener port %q: %w", hp->second, cause));
    }
    return std::pair{hp->first, static_cast<int>(*port)};
  }
  return Fail(errors::Errorf("%w: no local socks5 listener is configured", ErrInvalidInput));
}

}  // namespace velto::state
