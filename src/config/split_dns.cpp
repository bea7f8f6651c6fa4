/*
 * Loads, checks, saves and removes the split DNS settings, keeping one canonical spelling for each
 * value. Loading and saving both go through NormalizeSplitDNSConfig, so a hand-edited file meets
 * the same rules as settings passed in by a caller. Policy text is matched against three words,
 * and each server is parsed to bytes and formatted again. The file is the only state shared
 * between calls, and each load reads it afresh.
 */
#include "config/split_dns.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/format.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "netaddr/text.h"
#include "platform/file/atomic_file.h"

namespace velto::config {
namespace {

namespace fs = std::filesystem;

// Used both when there is no settings file and when the policy text is blank, so the two cases
// cannot drift apart.
constexpr std::string_view kDefaultPolicy = "dual-explicit";

SplitDNSConfig DefaultSplitDNSConfig() {
  SplitDNSConfig cfg;
  cfg.Policy = std::string(kDefaultPolicy);
  return cfg;
}

// An address as the resolver configuration takes it: IPv4, or IPv6 with an optional zone.
using IPAddr = netaddr::IPText;

std::optional<IPAddr> ParseIP(std::string_view text) { return netaddr::ParseIP(text, true); }

// RFC 5952, with the IPv4-mapped form as ::ffff:a.b.c.d.
std::string FormatIP(const IPAddr& ip) {
  // An IPv4 address sits in the first four of the sixteen bytes, but an IPv4-mapped IPv6 address
  // keeps its four in bytes 12 to 15, hence the two different slices.
  const std::span<const uint8_t, 16> b(ip.bytes);
  std::string out;
  if (!ip.v6) {
    out = netaddr::FormatIPv4(b.first<4>());
  } else if (ip.Mapped()) {
    out = "::ffff:" + netaddr::FormatIPv4(b.subspan<12, 4>());
  } else {
    out = netaddr::FormatIPv6(b);
  }
  if (!ip.zone.empty()) out += "%" + ip.zone;
  return out;
}

// A decimal port of one to five digits, 0 to 65535.
std::optional<uint16_t> ParsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Wider than a port so that 70000 parses and is then refused by the range check instead of
  // wrapping to 4464. Numbers too large even for 32 bits are refused through ec.
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses trailing text such as "53x", which from_chars alone would accept as 53.
  if (ec != std::errc() || end != text.data() + text.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// "a.b.c.d:port" or "[v6%zone]:port".
std::optional<std::pair<IPAddr, uint16_t>> ParseIPPort(std::string_view text) {
  Result<std::pair<std::string, std::string>> split = netaddr::SplitHostPort(text);
  if (!split) return std::nullopt;
  std::optional<uint16_t> port = ParsePort(split->second);
  if (!port) return std::nullopt;
  const bool bracketed = text.starts_with('[');
  std::optional<IPAddr> ip = ParseIP(split->first);
  // Brackets must go with IPv6 and only with it, so "[a.b.c.d]:53" is refused.
  if (!ip || ip->v6 != bracketed) return std::nullopt;
  return std::pair{*ip, *port};
}

}  // namespace

Result<std::string> normalizeSplitLocalDNSEndpoint(std::string_view text) {
  // The form with a port is tried first. A mismatch is not yet an error, because the text may
  // still be a bare address.
  if (auto ap = ParseIPPort(text)) {
    // ParsePort accepts 0, so it is refused here with a message of its own rather than as an
    // invalid endpoint.
    if (ap->second == 0) {
      return Fail(errors::Errorf("%w: split local DNS port must not be 0", ErrInvalidInput));
    }
    const std::string addr = FormatIP(ap->first);
    return netaddr::JoinHostPort(addr, ap->second);
  }
  if (std::optional<IPAddr> ip = ParseIP(text)) {
    // A bare "::ffff:a.b.c.d" becomes "a.b.c.d", so both spellings compare equal when duplicates
    // are dropped. The last four bytes move to the front, where FormatIP reads IPv4, and a zone is
    // not carried over.
    if (ip->Mapped()) {
      IPAddr v4;
      std::copy(ip->bytes.begin() + 12, ip->bytes.end(), v4.bytes.begin());
      return FormatIP(v4);
    }
    return FormatIP(*ip);
  }
  return Fail(errors::Errorf("%w: invalid split local DNS endpoint %q", ErrInvalidInput, text));
}

Result<std::vector<std::string>> NormalizeSplitLocalDNS(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const std::string& entry : entries) {
    const std::string trimmed = unicode::TrimSpace(entry);
    if (trimmed.empty()) continue;
    Result<std::string> canon = normalizeSplitLocalDNSEndpoint(trimmed);
    // One bad entry refuses the whole list; no partial result is returned.
    if (!canon) return Fail(canon.error());
    // Compared after normalising, so two spellings of one address count as duplicates and the
    // first keeps its place. No default port is filled in: "a.b.c.d" and "a.b.c.d:53" stay two
    // entries.
    if (std::find(out.begin(), out.end(), *canon) == out.end()) out.push_back(std::move(*canon));
  }
  return out;
}

Result<std::string> NormalizeSplitDNSPolicy(std::string_view text) {
  // Trimming and lower-casing come before the comparison, so " Tunnel-Only " is accepted and
  // returned as "tunnel-only".
  const std::string policy = unicode::ToLower(unicode::TrimSpace(text));
  if (policy.empty()) return std::string(kDefaultPolicy);
  if (policy == "tunnel-only" || policy == "dual-explicit" || policy == "dual-auto") return policy;
  return Fail(errors::Errorf(
      "%w: split DNS policy must be tunnel-only, dual-explicit, or dual-auto", ErrInvalidInput));
}

Result<SplitDNSConfig> NormalizeSplitDNSConfig(const SplitDNSConfig& cfg) {
  // Starting from a copy carries FakeIPEnabled and Explicit through unchanged; only the policy and
  // the server list are replaced.
  SplitDNSConfig out = cfg;
  Result<std::string> policy = NormalizeSplitDNSPolicy(cfg.Policy);
  if (!policy) return Fail(policy.error());
  out.Policy = std::move(*policy);
  Result<std::vector<std::string>> local = NormalizeSplitLocalDNS(cfg.LocalDirectDNS);
  if (!local) return Fail(local.error());
  out.LocalDirectDNS = std::move(*local);
  return out;
}

Result<SplitDNSConfig> LoadSplitDNSConfig(const Paths& paths) {
  const std::string file = SplitDNSConfigFile(paths);
  Result<std::string> data = platform::ReadFile(file);
  if (!data) {
    // Only a missing file means defaults. Other read errors, such as denied access, are reported,
    // so that existing settings are not silently ignored.
    if (errors::CodeOf(data.error()) == std::errc::no_such_file_or_directory) {
      return DefaultSplitDNSConfig();
    }
    return Fail(errors::Errorf("read split DNS config %s: %w", file, data.error()));
  }
  // Starts blank rather than from the defaults: a file without a policy gets "dual-explicit" from
  // the normalising step below.
  SplitDNSConfig cfg;
  if (Status s = json::Unmarshal(*data, cfg); !s) {
    return Fail(
        errors::Errorf("%w: decode split DNS config %s: %v", ErrInvalidInput, file, s.error()));
  }
  Result<SplitDNSConfig> normalized = NormalizeSplitDNSConfig(cfg);
  if (!normalized) return Fail(normalized.error());
  // Explicit is not among the JSON fields, so decoding cannot set it; it is set here once the file
  // has proved valid.
  normalized->Explicit = true;
  return normalized;
}

Result<SplitDNSConfig> SaveSplitDNSConfig(const SplitDNSConfig& cfg, const Paths& paths) {
  // Done before the disk is touched, so refused settings leave the existing file as it was.
  Result<SplitDNSConfig> normalized = NormalizeSplitDNSConfig(cfg);
  if (!normalized) return Fail(normalized.error());
  normalized->Explicit = true;
  const std::string file = SplitDNSConfigFile(paths);
  const std::string dir = fs::path(file).parent_path().native();
  // Creates the "split" folder if needed, so saving does not depend on an earlier EnsurePaths
  // call.
  if (Status s = platform::EnsureDir(dir, 0700); !s) {
    return Fail(errors::Errorf("mkdir %s: %w", dir, s.error()));
  }
  std::string data = json::MarshalIndent(*normalized, "", "  ");
  data += '\n';
  // Replaced whole: a crash mid-write must not leave a file that fails every later load.
  if (Status s = platform::WriteFileAtomic(file, data, {.mode = 0600, .what = "split DNS config"});
      !s) {
    return Fail(errors::Errorf("write split DNS config %s: %w", file, s.error()));
  }
  return normalized;
}

Result<SplitDNSReset> ResetSplitDNSConfig(const Paths& paths) {
  const std::string file = SplitDNSConfigFile(paths);
  // Removes without reading, so a file that LoadSplitDNSConfig refuses can still be reset. Trying
  // the removal directly also avoids a gap between a check and the unlink.
  if (::unlink(file.c_str()) == 0) return SplitDNSReset{DefaultSplitDNSConfig(), true};
  // Saved at once, since later calls may overwrite errno.
  const int err = errno;
  // Nothing to remove is a success with Removed false, so resetting twice is no error.
  if (err == ENOENT) return SplitDNSReset{DefaultSplitDNSConfig(), false};
  return Fail(errors::Errorf(
      "remove split DNS config %s: %w", file,
      Error::FromCode(std::error_code(err, std::generic_category()), "remove " + file)));
}

}  // namespace velto::config
