// What every v36 test node is started with: its fixed static key and this build's protocol
// identifier and key labels, so both ends agree whatever the build chose. Includers link velto_v36.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "noise/noise.h"
#include "support/hex.h"
#include "v36/config.h"

namespace velto::testing {

// The node's static key pair; fixed, so failures reproduce.
inline noise::KeyPair NodeKey() {
  noise::Key secret;
  for (size_t i = 0; i < secret.size(); i++) secret[i] = static_cast<uint8_t>(0x40 + i);
  return noise::KeyPairFromPrivate(secret);
}

// "--secret-key", the protocol identifier and one "--label name=text" per key label.
inline std::vector<std::string> NodeKeyAndTextArgs() {
  std::vector<std::string> argv = {"--secret-key", Hex(NodeKey().private_key), "--protocol-id",
                                   std::string(v36::kProtocolID)};
  const std::pair<const char*, std::string_view> labels[] = {
      {"mask", v36::kLabelMask},
      {"early", v36::kLabelEarly},
      {"tcp_c2s", v36::kLabelTCPClientToServer},
      {"tcp_s2c", v36::kLabelTCPServerToClient},
      {"time_padding", v36::kLabelTimePadding},
      {"header", v36::kLabelHeader},
      {"udp_c2s_root", v36::kLabelUDPClientToServerRoot},
      {"udp_s2c_root", v36::kLabelUDPServerToClientRoot},
      {"flow", v36::kLabelFlow}};
  for (const auto& [name, text] : labels) {
    argv.insert(argv.end(), {"--label", std::string(name) + "=" + std::string(text)});
  }
  return argv;
}

}  // namespace velto::testing
