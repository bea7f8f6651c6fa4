// The key derivation every v36 key comes from, and the masking of ephemeral keys.
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "v36/v36.h"

namespace velto::v36 {

namespace {

// Picks libsodium's fastest implementations before the first v36 key is made, and so before any
// packet is sealed with one. Done on first use rather than at load: every start of the program
// (a `velto version` too) would otherwise pay for libsodium's CPU probing.
void initSodiumOnce() { [[maybe_unused]] static const bool ready = sodium_init() >= 0; }

void Sha256(std::span<const uint8_t> data, uint8_t out[32]) {
  crypto_hash_sha256(out, data.data(), data.size());
}

void HmacSha256(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts,
                uint8_t out[32]) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  for (auto p : parts) crypto_auth_hmacsha256_update(&st, p.data(), p.size());
  crypto_auth_hmacsha256_final(&st, out);
  sodium_memzero(&st, sizeof st);
}

}  // namespace

void Wipe(std::span<uint8_t> b) { sodium_memzero(b.data(), b.size()); }

Key Derive(std::span<const uint8_t> secret, std::span<const uint8_t> context,
           std::string_view label) {
  // RFC 5869 with one output block: PRK = HMAC(salt, IKM), OKM = HMAC(PRK, info || 0x01). The
  // lengths are fixed (32-byte output, labels of at most 20 bytes), so no HKDF limit can be hit;
  // a label too long for its length prefix is a programming error.
  if (label.size() > 0xFFFF) {
    std::fputs("v36: fixed HKDF length is invalid\n", stderr);
    std::abort();
  }
  initSodiumOnce();
  uint8_t salt[32];
  Sha256(context, salt);
  uint8_t prk[32];
  HmacSha256(salt, {secret}, prk);
  uint8_t info_head[kProtocolID.size() + 3];
  std::memcpy(info_head, kProtocolID.data(), kProtocolID.size());
  info_head[kProtocolID.size()] = '/';
  info_head[kProtocolID.size() + 1] = static_cast<uint8_t>(label.size() >> 8);
  info_head[kProtocolID.size() + 2] = static_cast<uint8_t>(label.size());
  const uint8_t one = 1;
  Key out;
  HmacSha256(prk,
             {info_head, {reinterpret_cast<const uint8_t*>(label.data()), label.size()}, {&one, 1}},
             out.data());
  sodium_memzero(prk, sizeof prk);
  return out;
}

Status MaskEphemeral(std::span<uint8_t> message, uint8_t transport, uint8_t direction,
                     const Key& server_public_key) {
  if (message.size() < 48 || transport < 1 || transport > 2 || direction < 1 || direction > 2) {
    return Fail(ErrInvalidMessage);
  }
  const uint8_t context[2] = {transport, direction};
  Key key = Derive(server_public_key, context, kLabelMask);
  crypto_stream_chacha20_ietf_xor_ic(message.data(), message.data(), 32, message.data() + 32, 0,
                                     key.data());
  Wipe(key);
  return {};
}

TCPTrafficKeys DeriveTCPTrafficKeys(const Key& traffic_secret, const Key& handshake_hash) {
  return {Derive(traffic_secret, handshake_hash, kLabelTCPClientToServer),
          Derive(traffic_secret, handshake_hash, kLabelTCPServerToClient)};
}

UDPRootKeys DeriveUDPRootKeys(const Key& traffic_secret, const Key& handshake_hash) {
  return {Derive(traffic_secret, handshake_hash, kLabelUDPClientToServerRoot),
          Derive(traffic_secret, handshake_hash, kLabelUDPServerToClientRoot)};
}

Key DeriveFlowKey(const Key& root, uint32_t flow) {
  const uint8_t context[4] = {static_cast<uint8_t>(flow >> 24), static_cast<uint8_t>(flow >> 16),
                              static_cast<uint8_t>(flow >> 8), static_cast<uint8_t>(flow)};
  return Derive(root, context, kLabelFlow);
}

Key DeriveHeaderKey(const Key& server_public_key, uint8_t direction) {
  const uint8_t context[2] = {TransportUDP, direction};
  return Derive(server_public_key, context, kLabelHeader);
}

Key DeriveTimePaddingKey(const Key& responder_to_initiator_key, const Key& handshake_hash) {
  return Derive(responder_to_initiator_key, handshake_hash, kLabelTimePadding);
}

}  // namespace velto::v36
