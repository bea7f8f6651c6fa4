// The packet runtime settings' file form ("spec.json" in its working directory), which crash
// recovery reads to learn what a runtime changed, and the working directory itself.
#pragma once

#include <string>

#include "base/error.h"
#include "engine/interfaces/packet_settings.h"

namespace velto::packet {

// The working directory of the settings' kind: "veltovpn working dir is required", "wireguard
// working dir is required", or "unsupported packet runtime kind %q".
Result<std::string> packetSpecWorkingDir(const PacketRuntimeSpec& spec);

// The settings as JSON indented by two spaces, holding no secret in the clear: the secrets as
// "[REDACTED]", a WireGuard text configuration as "[REDACTED]", and for veltovpn settings that may
// be hot-switched no endpoint key, account id or secret at all. The caller's settings are unchanged.
std::string EncodeSpecFile(const PacketRuntimeSpec& spec);

}  // namespace velto::packet
