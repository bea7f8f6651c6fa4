// The small readers that the file, profile and node loaders share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "engine/veltosocks/config.h"

namespace boost::json {
class value;
}  // namespace boost::json

namespace velto::connectconfig {

// 0 is 36; 35 and 36 are themselves.
Result<uint8_t> resolveVeltosocksVersion(int64_t version);
// Hex bytes for an even-length hex text, else the trimmed text's own bytes; empty when blank.
std::vector<uint8_t> decodeAuthKey(std::string_view text);
Result<std::vector<uint8_t>> tryDecodeHex(std::string_view text);
// Trimmed, blanks and repeats dropped, order kept; not checked as addresses.
std::vector<std::string> normalizeVeltosocksDNS(const std::vector<std::string>& list);

struct clientReuseConfig {
  int PoolSize = 0;
  Duration IdleTimeout{};
  int KeepaliveCap = 0;
  Duration KeepaliveIntervalMin{};
  Duration KeepaliveJitter{};
  Duration PongTimeout{};
};
clientReuseConfig resolveClientReuseConfig(std::optional<int64_t> pool_size,
                                           std::optional<int64_t> idle_timeout,
                                           std::optional<int64_t> keepalive_cap,
                                           std::optional<double> interval_min,
                                           std::optional<double> jitter,
                                           std::optional<double> pong_timeout);
Result<std::string> resolveClientTCPFastOpenMode(std::string_view text);

// Seconds as a duration; 0 or less gives `fallback`.
Duration secondsOr(int64_t seconds, Duration fallback);

// Overwrites every string of a document in place, before it is freed.
void wipeStrings(boost::json::value& v);

}  // namespace velto::connectconfig
