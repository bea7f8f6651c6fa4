#include "state/profile_loaders.h"

#include <sodium.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "state/profile_checks.h"
#include "state/profile_store.h"

namespace velto::state {
namespace {

struct VersionOnly {
  int64_t SSVersion = 0;
  static constexpr auto kFields = std::tuple{json::Field{"ss_version", &VersionOnly::SSVersion}};
};

Status ValidateVeltosocks(std::string_view name, std::string_view content) {
  VeltosocksProfileKeys keys;
  if (Status s = json::Unmarshal(content, keys); !s) {
    return Fail(errors::Errorf("decode veltosocks profile %q: %w", name, s.error()));
  }
  int64_t version = keys.SSVersion == 0 ? 36 : keys.SSVersion;
  if (version != 35 && version != 36) {
    return Fail(
        errors::Errorf("veltosocks client requires ss_version=35 or 36, got %d", keys.SSVersion));
  }
  std::string key_text = unicode::TrimSpace(keys.PublicKey);
  if (key_text.empty()) key_text = unicode::TrimSpace(keys.Password);
  if (key_text.empty()) return Fail(errors::New("public_key is empty"));
  std::optional<std::vector<uint8_t>> public_key = hex::Decode(key_text);
  if (!public_key) {
    return Fail(errors::Errorf("public_key is not valid hex: %w",
                               errors::New("encoding/hex: invalid byte")));
  }
  if (public_key->size() != 32) {
    return Fail(
        errors::Errorf("public_key length mismatch: got=%d want=%d", public_key->size(), 32));
  }
  const std::string auth_text = unicode::TrimSpace(keys.AuthKey);
  std::vector<uint8_t> auth_key;
  if (std::optional<std::vector<uint8_t>> hex = hex::Decode(auth_text)) {
    auth_key = std::move(*hex);
  } else {
    auth_key.assign(auth_text.begin(), auth_text.end());
  }
  if (keys.AuthUID < 0) return Fail(errors::Errorf("auth_uid must be >= 0, got %d", keys.AuthUID));
  if (keys.AuthReserved < 0 || keys.AuthReserved > 65535) {
    return Fail(errors::Errorf("auth_reserved out of range: %d", keys.AuthReserved));
  }
  const std::string tfo = unicode::ToLower(unicode::TrimSpace(keys.TCPFastOpen));
  if (!tfo.empty() && tfo != "auto" && tfo != "on" && tfo != "off") {
    return Fail(errors::Errorf("tcp_fast_open must be auto, on, or off, got %q", keys.TCPFastOpen));
  }
  if (unicode::TrimSpace(keys.Server).empty()) return Fail(errors::New("server is required"));
  if (keys.ServerPort < 1 || keys.ServerPort > 65535) {
    return Fail(errors::Errorf("server_port out of range: %d", keys.ServerPort));
  }
  if (version == 36) {
    if (keys.AuthUID == 0 || keys.AuthUID > UINT32_MAX || auth_key.size() != 24) {
      return Fail(ErrV36Auth);
    }
    if (keys.V36RecvBudget != 0 && keys.V36RecvBudget < 113) {
      return Fail(errors::New("v36 receive budget cannot fit handshake/control messages"));
    }
  } else if (unicode::TrimSpace(keys.Method).empty()) {
    return Fail(errors::New("method is required"));
  }
  return {};
}

// ---- WireGuard ----

Error LineError(int line, std::string_view field = {}) {
  return Error::Typed(wireGuardConfigLineError{line, std::string(field)});
}

bool Base64Key32(std::string_view text) {
  uint8_t out[33];
  size_t len = 0;
  const char* end = nullptr;
  return sodium_base642bin(out, sizeof out, text.data(), text.size(), nullptr, &len, &end,
                           sodium_base64_VARIANT_ORIGINAL) == 0 &&
         end == text.data() + text.size() && len == 32;
}

Status ParseWireGuard(std::string_view text) {
  enum class Section { kNone, kInterface, kPeer } section = Section::kNone;
  int line_no = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string line = unicode::TrimSpace(text.substr(start, nl - start));
    start = nl + 1;
    ++line_no;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (unicode::EqualFold(line, "[Interface]")) {
      section = Section::kInterface;
      continue;
    }
    if (unicode::EqualFold(line, "[Peer]")) {
      section = Section::kPeer;
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return Fail(LineError(line_no));
    if (section == Section::kNone) {
      return Fail(errors::New("wireguard config must start with [Interface]"));
    }
    const std::string key = unicode::ToLower(unicode::TrimSpace(line.substr(0, eq)));
    const std::string value = unicode::TrimSpace(line.substr(eq + 1));
    auto all_prefixes = [&] {
      for (const std::string& p : SplitCommaList(value)) {
        if (!IsWireGuardIPPrefix(p)) return false;
      }
      return true;
    };
    if (section == Section::kInterface) {
      if (key == "privatekey" && !Base64Key32(value)) return Fail(LineError(line_no, "PrivateKey"));
      if (key == "listenport" && !ParseWireGuardUnsigned(value, 65535)) {
        return Fail(LineError(line_no, "ListenPort"));
      }
      if (key == "address" && !all_prefixes()) return Fail(LineError(line_no, "Address"));
      if (key == "mtu") {
        std::optional<uint32_t> mtu = ParseWireGuardUnsigned(value, INT32_MAX);
        if (!mtu || *mtu == 0) return Fail(errors::Errorf("invalid mtu %q", value));
      }
    } else {
      if (key == "publickey" && !Base64Key32(value)) return Fail(LineError(line_no, "PublicKey"));
      if (key == "presharedkey" && !Base64Key32(value)) {
        return Fail(LineError(line_no, "PresharedKey"));
      }
      if (key == "endpoint" && !value.empty() && !IsWireGuardEndpoint(value)) {
        return Fail(LineError(line_no, "Endpoint"));
      }
      if (key == "allowedips" && !all_prefixes()) return Fail(LineError(line_no, "AllowedIPs"));
      if (key == "persistentkeepalive" && !ParseWireGuardUnsigned(value, 65535)) {
        return Fail(LineError(line_no, "PersistentKeepalive"));
      }
    }
  }
  return {};
}

}  // namespace

std::string wireGuardConfigLineError::Error() const {
  if (!Field.empty()) return Sprintf("invalid WireGuard %s at line %d", Field, Line);
  return Sprintf("invalid WireGuard configuration at line %d", Line);
}

std::string_view withoutBOM(std::string_view content) {
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  return content;
}

std::pair<int64_t, bool> veltosocksProfileVersion(std::string_view content) {
  VersionOnly v;
  if (!json::Unmarshal(withoutBOM(content), v)) return {0, false};
  return {v.SSVersion, true};
}

Status resolveProfileData(std::string_view path, std::string_view content,
                          std::string_view /*listen_address*/, int /*listen_port*/,
                          const Profile& profile) {
  content = withoutBOM(content);
  std::string protocol = unicode::TrimSpace(profile.Protocol);
  if (protocol.empty()) {
    Result<std::string> detected = detectProfileProtocol(profile.Name, content);
    if (!detected) return Fail(detected.error());
    protocol = std::move(*detected);
  }
  if (protocol == "wireguard") {
    const std::string lower = unicode::ToLower(content);
    if (lower.find("[interface]") == std::string::npos ||
        lower.find("[peer]") == std::string::npos) {
      return Fail(
          errors::Errorf("wireguard config %q must contain [Interface] and [Peer] sections", path));
    }
    if (Status s = ParseWireGuard(content); !s) {
      return Fail(errors::Errorf("parse wireguard config %q: %w", path, s.error()));
    }
    return {};
  }
  if (protocol == "veltosocks" || protocol == "veltovpn") {
    return ValidateVeltosocks(profile.Name, content);
  }
  return Fail(errors::Errorf("%w: connect profile protocol %q is not supported yet",
                             ErrInvalidInput, protocol));
}

}  // namespace velto::state
