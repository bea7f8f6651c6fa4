/*
 * Picks the working directory from the part of the settings that their kind names, and renders the
 * settings as JSON after blanking, on a copy, fields that must not be written out.
 */
#include "engine/packet/runtime_file.h"

#include "base/format.h"
#include "base/json.h"

namespace velto::packet {

Result<std::string> packetSpecWorkingDir(const PacketRuntimeSpec& spec) {
  if (spec.Kind == "veltovpn") {
    if (!spec.VeltoVPN || spec.VeltoVPN->WorkingDir.empty()) {
      return Fail(Error::New("veltovpn working dir is required"));
    }
    return spec.VeltoVPN->WorkingDir;
  }
  if (spec.Kind == "wireguard") {
    if (!spec.WireGuard || spec.WireGuard->WorkingDir.empty()) {
      return Fail(Error::New("wireguard working dir is required"));
    }
    return spec.WireGuard->WorkingDir;
  }
  return Fail(errors::Errorf("unsupported packet runtime kind %q", spec.Kind));
}

std::string EncodeSpecFile(const PacketRuntimeSpec& spec) {
  PacketRuntimeSpec out = spec;
  if (out.WireGuard && !out.WireGuard->UAPIConfig.empty()) {
    out.WireGuard->UAPIConfig = "[REDACTED]";
  }
  // With HotUpstream set, the endpoint key, account id and secrets are reset to empty values
  // rather than a marker; without it they reach the JSON encoder as they are.
  if (out.VeltoVPN && out.VeltoVPN->HotUpstream) {
    if (out.VeltoVPN->Endpoint) {
      out.VeltoVPN->Endpoint->PublicKey.clear();
      out.VeltoVPN->Endpoint->AuthUID = 0;
    }
    if (out.VeltoVPN->Secrets) *out.VeltoVPN->Secrets = VeltoVPNSecretsSpec{};
  }
  return json::MarshalIndent(out, "", "  ");
}

}  // namespace velto::packet
