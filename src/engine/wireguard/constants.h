// The protocol's fixed numbers: sizes, time limits and message counts that both sides of a
// WireGuard session must agree on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velto::wireguard {

using namespace std::chrono_literals;

inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t kRejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);
inline constexpr auto kRekeyAfterTime = 120s;
inline constexpr auto kRekeyAttemptTime = 90s;
inline constexpr auto kRekeyTimeout = 5s;
inline constexpr int kMaxTimerHandshakes = 90 / 5;
inline constexpr int kRekeyTimeoutJitterMaxMs = 334;
inline constexpr auto kRejectAfterTime = 180s;
inline constexpr auto kKeepaliveTimeout = 10s;
inline constexpr auto kCookieRefreshTime = 120s;
inline constexpr auto kHandshakeInitationRate = 50ms;
inline constexpr auto kUnderLoadAfterTime = 1s;
inline constexpr size_t kPaddingMultiple = 16;

inline constexpr size_t kMessageInitiationSize = 148;
inline constexpr size_t kMessageResponseSize = 92;
inline constexpr size_t kMessageCookieReplySize = 64;
inline constexpr size_t kMessageTransportHeaderSize = 16;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMessageTransportSize = kMessageTransportHeaderSize + kTagSize;
inline constexpr size_t kMessageKeepaliveSize = kMessageTransportSize;
inline constexpr size_t kMaxSegmentSize = 65535;
inline constexpr size_t kMaxContentSize = kMaxSegmentSize - kMessageTransportSize;

inline constexpr uint32_t kMessageInitiationType = 1;
inline constexpr uint32_t kMessageResponseType = 2;
inline constexpr uint32_t kMessageCookieReplyType = 3;
inline constexpr uint32_t kMessageTransportType = 4;

inline constexpr size_t kMaxPeers = 1 << 16;
// Packets a peer keeps while it has no session, sent once a handshake completes.
inline constexpr size_t kQueueStagedSize = 128;
// Handshake messages waiting for a worker; one eighth of it in use counts as load.
inline constexpr size_t kQueueHandshakeSize = 1024;

}  // namespace velto::wireguard
