// The split DNS settings: how DNS is resolved while traffic is split between the tunnel and the
// direct path. Kept apart from the state file in "split/dns.json" under the configuration
// directory, read whenever the split DNS configuration is built or reported and written when the
// user changes it.
//
// Every function is stateless and may run on any thread; the file is replaced atomically, so a
// reader sees the old or the new settings, never a torn file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"

namespace velto::config {

struct SplitDNSConfig {
  std::string Policy;  // "tunnel-only", "dual-explicit" or "dual-auto" once normalised
  std::vector<std::string> LocalDirectDNS;  // canonical addresses, with or without port
  std::optional<bool> FakeIPEnabled;        // absent: the consumer's default applies
  bool Explicit = false;                    // the values come from the settings file; never stored

  friend bool operator==(const SplitDNSConfig&, const SplitDNSConfig&) = default;

  static constexpr auto kFields =
      std::tuple{json::Field{"policy", &SplitDNSConfig::Policy, json::OmitEmpty},
                 json::Field{"local_direct_dns", &SplitDNSConfig::LocalDirectDNS, json::OmitEmpty},
                 json::Field{"fake_ip_enabled", &SplitDNSConfig::FakeIPEnabled, json::OmitEmpty}};
};

// The settings file, or the default ("dual-explicit", nothing else, not Explicit) when there is
// none. A file that does not decode or normalise fails every load until it is saved or reset.
Result<SplitDNSConfig> LoadSplitDNSConfig(const Paths& paths);
// Normalises and writes the settings; returns them as written, Explicit set.
Result<SplitDNSConfig> SaveSplitDNSConfig(const SplitDNSConfig& cfg, const Paths& paths);
struct SplitDNSReset {
  SplitDNSConfig Config;
  bool Removed = false;
};
// Removes the file: the default settings and whether a file was there.
Result<SplitDNSReset> ResetSplitDNSConfig(const Paths& paths);

// Policy then local servers normalised; the first error is returned unchanged.
Result<SplitDNSConfig> NormalizeSplitDNSConfig(const SplitDNSConfig& cfg);
// Trimmed and lower-cased; blank gives "dual-explicit". Errors wrap ErrInvalidInput.
Result<std::string> NormalizeSplitDNSPolicy(std::string_view text);
// Blank entries skipped, each entry normalised, later duplicates dropped.
Result<std::vector<std::string>> NormalizeSplitLocalDNS(const std::vector<std::string>& entries);
// An IP address with or without a port in canonical form; host names are refused.
Result<std::string> normalizeSplitLocalDNSEndpoint(std::string_view text);

}  // namespace velto::config
