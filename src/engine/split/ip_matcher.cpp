/*
 * Turns prefixes into inclusive integer ranges once, in the constructor, and answers matches by
 * binary search over them. IPv4 and IPv6 have separate tables, with the first address byte as the
 * highest, so numeric order is address order. The search relies on sorted, disjoint ranges, which
 * the constructor's last step establishes.
 */
#include "engine/split/ip_matcher.h"

#include <algorithm>

namespace velto::split {

namespace {

template <typename T>
void mergeRanges(std::vector<std::pair<T, T>>& ranges) {
  std::sort(ranges.begin(), ranges.end());
  size_t out = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    // After sorting, a range can only touch the last one kept. Neighbours join too: 0-127 and
    // 128-255 become 0-255. The subtraction cannot wrap, because a start of 0 already passes the
    // first test.
    if (out > 0 && (ranges[i].first <= ranges[out - 1].second ||
                    ranges[i].first - 1 == ranges[out - 1].second)) {
      ranges[out - 1].second = std::max(ranges[out - 1].second, ranges[i].second);
    } else {
      ranges[out++] = ranges[i];
    }
  }
  ranges.resize(out);
  ranges.shrink_to_fit();
}

template <typename T>
bool inRanges(const std::vector<std::pair<T, T>>& ranges, T v) {
  // The last range that starts at or before v.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), v,
                             [](T x, const std::pair<T, T>& r) { return x < r.first; });
  // Merged ranges are disjoint, so only this predecessor can hold v.
  return it != ranges.begin() && v <= std::prev(it)->second;
}

uint32_t v4Value(const netaddr::IPText& a) {
  return (uint32_t{a.bytes[0]} << 24) | (uint32_t{a.bytes[1]} << 16) | (uint32_t{a.bytes[2]} << 8) |
         uint32_t{a.bytes[3]};
}

unsigned __int128 v6Value(const netaddr::IPText& a) {
  unsigned __int128 v = 0;
  for (int i = 0; i < 16; ++i) v = (v << 8) | a.bytes[i];
  return v;
}

}  // namespace

IPMatcher::IPMatcher(std::vector<netaddr::Prefix> prefixes) : prefixes_(std::move(prefixes)) {
  for (const netaddr::Prefix& p : prefixes_) {
    if (!p.addr.zone.empty()) continue;  // holds no address
    if (!p.addr.v6) {
      // For /24 host is 255. Lengths from 32 up are split off because shifting a 32-bit value by
      // 32 is undefined.
      uint32_t host = p.bits >= 32 ? 0 : (p.bits <= 0 ? ~uint32_t{0} : (~uint32_t{0} >> p.bits));
      uint32_t first = v4Value(p.addr) & ~host;
      v4_.emplace_back(first, first | host);
    } else {
      U128 all = ~U128{0};
      U128 host = p.bits >= 128 ? 0 : (p.bits <= 0 ? all : (all >> p.bits));
      U128 first = v6Value(p.addr) & ~host;
      v6_.emplace_back(first, first | host);
    }
  }
  mergeRanges(v4_);
  mergeRanges(v6_);
}

bool IPMatcher::Match(const std::optional<netaddr::IPText>& addr) const {
  if (!addr || !addr->zone.empty()) return false;
  if (!addr->v6) return inRanges(v4_, v4Value(*addr));
  return inRanges(v6_, v6Value(*addr));
}

bool IPMatcher::Same(const IPMatcher* a, const IPMatcher* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  // Compares the lists as given, so equal coverage in another order counts as different.
  return a->prefixes_ == b->prefixes_;
}

}  // namespace velto::split
