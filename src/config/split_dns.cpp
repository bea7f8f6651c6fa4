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
#include "platform/file/atomic_file.h"

namespace velto::config {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultPolicy = "dual-explicit";

SplitDNSConfig DefaultSplitDNSConfig() {
  SplitDNSConfig cfg;
  cfg.Policy = std::string(kDefaultPolicy);
  return cfg;
}

// An address as the resolver configuration takes it: IPv4, or IPv6 with an optional zone.
struct IPAddr {
  bool v4 = false;
  std::array<uint8_t, 16> b{};  // IPv4 in the first four bytes
  std::string zone;

  bool IsV4Mapped() const {
    static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return !v4 && std::equal(std::begin(kPrefix), std::end(kPrefix), b.begin());
  }
};

std::optional<IPAddr> ParseIP(std::string_view text) {
  IPAddr ip;
  std::string s(text);
  if (s.find(':') == std::string::npos) {
    // inet_pton takes exactly four decimal parts and refuses leading zeros.
    if (inet_pton(AF_INET, s.c_str(), ip.b.data()) != 1) return std::nullopt;
    ip.v4 = true;
    return ip;
  }
  if (size_t pct = s.find('%'); pct != std::string::npos) {
    ip.zone = s.substr(pct + 1);
    if (ip.zone.empty()) return std::nullopt;
    s.resize(pct);
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.b.data()) != 1) return std::nullopt;
  return ip;
}

std::string FormatV4(const uint8_t* b) { return Sprintf("%d.%d.%d.%d", b[0], b[1], b[2], b[3]); }

// RFC 5952: lower-case hex groups without leading zeros, the longest run of two or more zero
// groups (the first of equal runs) as "::", and the IPv4-mapped form as ::ffff:a.b.c.d.
std::string FormatIP(const IPAddr& ip) {
  if (ip.v4) return FormatV4(ip.b.data());
  std::string out;
  if (ip.IsV4Mapped()) {
    out = "::ffff:" + FormatV4(ip.b.data() + 12);
  } else {
    uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(ip.b[2 * i] << 8 | ip.b[2 * i + 1]);
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
      if (g[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && g[j] == 0) ++j;
      if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
      i = j;
    }
    for (int i = 0; i < 8; ++i) {
      if (i == best) {
        out += "::";
        i += best_len - 1;
        continue;
      }
      if (!out.empty() && out.back() != ':') out += ':';
      out += Sprintf("%x", g[i]);
    }
  }
  if (!ip.zone.empty()) out += "%" + ip.zone;
  return out;
}

// A decimal port of one to five digits, 0 to 65535.
std::optional<uint16_t> ParsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// "a.b.c.d:port" or "[v6%zone]:port".
std::optional<std::pair<IPAddr, uint16_t>> ParseIPPort(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::optional<uint16_t> port = ParsePort(text.substr(colon + 1));
  if (!port) return std::nullopt;
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  std::optional<IPAddr> ip = ParseIP(host);
  if (!ip || ip->v4 == bracketed) return std::nullopt;
  return std::pair{*ip, *port};
}

}  // namespace

Result<std::string> normalizeSplitLocalDNSEndpoint(std::string_view text) {
  if (auto ap = ParseIPPort(text)) {
    if (ap->second == 0) {
      return Fail(errors::Errorf("%w: split local DNS port must not be 0", ErrInvalidInput));
    }
    const std::string addr = FormatIP(ap->first);
    return (ap->first.v4 ? addr : "[" + addr + "]") + ":" + std::to_string(ap->second);
  }
  if (std::optional<IPAddr> ip = ParseIP(text)) {
    if (ip->IsV4Mapped()) {
      IPAddr v4;
      v4.v4 = true;
      std::copy(ip->b.begin() + 12, ip->b.end(), v4.b.begin());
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
    if (!canon) return Fail(canon.error());
    if (std::find(out.begin(), out.end(), *canon) == out.end()) out.push_back(std::move(*canon));
  }
  return out;
}

Result<std::string> NormalizeSplitDNSPolicy(std::string_view text) {
  const std::string policy = unicode::ToLower(unicode::TrimSpace(text));
  if (policy.empty()) return std::string(kDefaultPolicy);
  if (policy == "tunnel-only" || policy == "dual-explicit" || policy == "dual-auto") return policy;
  return Fail(errors::Errorf(
      "%w: split DNS policy must be tunnel-only, dual-explicit, or dual-auto", ErrInvalidInput));
}

Result<SplitDNSConfig> NormalizeSplitDNSConfig(const SplitDNSConfig& cfg) {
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
    if (errors::CodeOf(data.error()) == std::errc::no_such_file_or_directory) {
      return DefaultSplitDNSConfig();
    }
    return Fail(errors::Errorf("read split DNS config %s: %w", file, data.error()));
  }
  SplitDNSConfig cfg;
  if (Status s = json::Unmarshal(*data, cfg); !s) {
    return Fail(
        errors::Errorf("%w: decode split DNS config %s: %v", ErrInvalidInput, file, s.error()));
  }
  Result<SplitDNSConfig> normalized = NormalizeSplitDNSConfig(cfg);
  if (!normalized) return Fail(normalized.error());
  normalized->Explicit = true;
  return normalized;
}

Result<SplitDNSConfig> SaveSplitDNSConfig(const SplitDNSConfig& cfg, const Paths& paths) {
  Result<SplitDNSConfig> normalized = NormalizeSplitDNSConfig(cfg);
  if (!normalized) return Fail(normalized.error());
  normalized->Explicit = true;
  const std::string file = SplitDNSConfigFile(paths);
  const std::string dir = fs::path(file).parent_path().native();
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
  if (::unlink(file.c_str()) == 0) return SplitDNSReset{DefaultSplitDNSConfig(), true};
  const int err = errno;
  if (err == ENOENT) return SplitDNSReset{DefaultSplitDNSConfig(), false};
  return Fail(errors::Errorf(
      "remove split DNS config %s: %w", file,
      Error::FromCode(std::error_code(err, std::generic_category()), "remove " + file)));
}

}  // namespace velto::config
