// The texts that every client and server of protocol version 36 must share: the protocol
// identifier in the handshake prologue and key-derivation info, and one label per derived key.
//
// They are set here once. A build for a service that uses other texts defines the macros below
// (for example through CMAKE_CXX_FLAGS); the lengths are part of the wire format and are checked
// at compile time. The test node takes the same values on its command line (tests pass these
// constants), so both ends of a test always agree.
#pragma once

#include <string_view>

#ifndef VELTO_V36_PROTOCOL_ID
#define VELTO_V36_PROTOCOL_ID "velto-tunnel36"
#endif
#ifndef VELTO_V36_LABEL_MASK
#define VELTO_V36_LABEL_MASK "eph-mask-v1"
#endif
#ifndef VELTO_V36_LABEL_EARLY
#define VELTO_V36_LABEL_EARLY "early-data-v1"
#endif
#ifndef VELTO_V36_LABEL_TCP_C2S
#define VELTO_V36_LABEL_TCP_C2S "tcp c2s"
#endif
#ifndef VELTO_V36_LABEL_TCP_S2C
#define VELTO_V36_LABEL_TCP_S2C "tcp s2c"
#endif
#ifndef VELTO_V36_LABEL_TIME_PADDING
#define VELTO_V36_LABEL_TIME_PADDING "time-reply-padding-1"
#endif
#ifndef VELTO_V36_LABEL_HEADER
#define VELTO_V36_LABEL_HEADER "udp-header"
#endif
#ifndef VELTO_V36_LABEL_UDP_C2S_ROOT
#define VELTO_V36_LABEL_UDP_C2S_ROOT "udp-c2s-root"
#endif
#ifndef VELTO_V36_LABEL_UDP_S2C_ROOT
#define VELTO_V36_LABEL_UDP_S2C_ROOT "udp-s2c-root"
#endif
#ifndef VELTO_V36_LABEL_FLOW
#define VELTO_V36_LABEL_FLOW "udp-flow"
#endif

namespace velto::v36 {

inline constexpr std::string_view kProtocolID = VELTO_V36_PROTOCOL_ID;

// Key labels, by the key they derive.
inline constexpr std::string_view kLabelMask = VELTO_V36_LABEL_MASK;
inline constexpr std::string_view kLabelEarly = VELTO_V36_LABEL_EARLY;
inline constexpr std::string_view kLabelTCPClientToServer = VELTO_V36_LABEL_TCP_C2S;
inline constexpr std::string_view kLabelTCPServerToClient = VELTO_V36_LABEL_TCP_S2C;
inline constexpr std::string_view kLabelTimePadding = VELTO_V36_LABEL_TIME_PADDING;
inline constexpr std::string_view kLabelHeader = VELTO_V36_LABEL_HEADER;
inline constexpr std::string_view kLabelUDPClientToServerRoot = VELTO_V36_LABEL_UDP_C2S_ROOT;
inline constexpr std::string_view kLabelUDPServerToClientRoot = VELTO_V36_LABEL_UDP_S2C_ROOT;
inline constexpr std::string_view kLabelFlow = VELTO_V36_LABEL_FLOW;

static_assert(kProtocolID.size() == 14, "the protocol identifier is 14 bytes");
static_assert(kLabelMask.size() == 11);
static_assert(kLabelEarly.size() == 13);
static_assert(kLabelTCPClientToServer.size() == 7);
static_assert(kLabelTCPServerToClient.size() == 7);
static_assert(kLabelTimePadding.size() == 20);
static_assert(kLabelHeader.size() == 10);
static_assert(kLabelUDPClientToServerRoot.size() == 12);
static_assert(kLabelUDPServerToClientRoot.size() == 12);
static_assert(kLabelFlow.size() == 8);
// Only the two pairs of equal length could collide.
static_assert(kLabelTCPClientToServer != kLabelTCPServerToClient);
static_assert(kLabelUDPClientToServerRoot != kLabelUDPServerToClientRoot);

}  // namespace velto::v36
