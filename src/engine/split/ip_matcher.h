// The address part of a compiled rule list: prefixes in line order, and a sorted table of the
// ranges they cover so that a match costs a binary search however many prefixes a regional zone
// holds. Immutable once compiled; read from any thread without locking.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "netaddr/prefix.h"

namespace velto::split {

class IPMatcher {
 public:
  // Prefixes as given (masked by the caller), in order, duplicates kept.
  explicit IPMatcher(std::vector<netaddr::Prefix> prefixes);
  IPMatcher() = default;

  // Whether a prefix of the address's own family holds it: an IPv4-mapped IPv6 address lies in
  // no IPv4 prefix, an address with a zone in no prefix, the absent address in none.
  bool Match(const std::optional<netaddr::IPText>& addr) const;

  const std::vector<netaddr::Prefix>& Prefixes() const { return prefixes_; }
  // Same prefixes pair by pair; the same matcher, or both absent, are equal; one absent is not.
  static bool Same(const IPMatcher* a, const IPMatcher* b);

 private:
  using U128 = unsigned __int128;
  std::vector<netaddr::Prefix> prefixes_;
  // Merged, sorted [first, last] ranges of each family.
  std::vector<std::pair<uint32_t, uint32_t>> v4_;
  std::vector<std::pair<U128, U128>> v6_;
};

inline bool Match(const std::shared_ptr<const IPMatcher>& m,
                  const std::optional<netaddr::IPText>& addr) {
  return m != nullptr && m->Match(addr);
}

}  // namespace velto::split
