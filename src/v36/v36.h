// Protocol version 36 of the tunnel: the handshake (a Noise NK exchange whose first message
// carries the client's hello and whose reply carries the server's accept), the masking of the
// ephemeral keys on the wire, and the key schedule every v36 key comes from.
//
// Records and packets are in record.h and packet.h, record codes, packet types and the stream
// lifecycle in frames.h, echo and time probes in echo.h.
//
// Threads: a Handshake is used by one task at a time; everything else here is a pure function.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "noise/noise.h"
#include "v36/config.h"

namespace velto::v36 {

inline const Error ErrInvalidMessage = Error::Sentinel("v36 invalid message");
inline const Error ErrAuthFailed = Error::Sentinel("v36 authentication failed");
inline const Error ErrReplaceHandshake = Error::Sentinel("v36 handshake state must be replaced");
inline const Error ErrIncomplete = Error::Sentinel("v36 incomplete message");
inline const Error ErrExhausted = Error::Sentinel("v36 key or counter exhausted");

inline constexpr uint8_t ProtocolVersion = 36;
inline constexpr uint8_t TransportTCP = 1;
inline constexpr uint8_t TransportUDP = 2;
inline constexpr uint8_t DirectionC2S = 1;
inline constexpr uint8_t DirectionS2C = 2;
inline constexpr uint32_t CapTimeProbe = 1;
inline constexpr uint32_t CapEchoIPv4 = 2;
inline constexpr uint32_t CapEchoIPv6 = 4;

inline constexpr size_t kTCPHelloLen = 86;
inline constexpr size_t kUDPHelloLen = 54;
inline constexpr size_t kTCPAcceptLen = 40;
inline constexpr size_t kUDPAcceptLen = 48;
inline constexpr size_t kCredentialLen = 24;
inline constexpr size_t kTCPMessage1Len = 32 + kTCPHelloLen + 16;   // 134
inline constexpr size_t kTCPMessage2Len = 32 + kTCPAcceptLen + 16;  // 88

using Key = noise::Key;
using RandomSource = noise::RandomSource;

// What the client asserts in message 1.
struct Hello {
  bool EchoIfRoom = false;
  uint16_t RecvBudget = 0;
  uint64_t Timestamp = 0;
  uint32_t UID = 0;
  uint32_t Caps = 0;
  std::array<uint8_t, kCredentialLen> Credential{};
  Key EarlySecret{};  // TCP only

  // 86 bytes for TCP, 54 for UDP.
  Result<std::vector<uint8_t>> Marshal(uint8_t transport) const;
};

// What the server grants in message 2.
struct Accept {
  uint16_t RecvBudget = 0;
  uint32_t Caps = 0;
  uint32_t Association = 0;  // UDP only
  uint16_t FlowIdle = 0;
  uint16_t AssociationIdle = 0;
  Key TrafficSecret{};
};

Result<Accept> ParseAccept(std::span<const uint8_t> payload, uint8_t transport,
                           uint32_t hello_caps);

// HKDF-SHA256 with salt SHA-256(context), the secret as keying material and an info string of the
// protocol identifier, "/", the label's length (16-bit big-endian) and the label.
Key Derive(std::span<const uint8_t> secret, std::span<const uint8_t> context,
           std::string_view label);

// XORs the first 32 bytes of a handshake message (the sender's ephemeral key) with a ChaCha20 key
// stream keyed by the server's public key, the transport and the direction, and nonced by the
// next 12 bytes. Its own inverse.
Status MaskEphemeral(std::span<uint8_t> message, uint8_t transport, uint8_t direction,
                     const Key& server_public_key);

// The keys of a TCP tunnel after the accept, from the client's side.
struct TCPTrafficKeys {
  Key ClientToServer;
  Key ServerToClient;
};
TCPTrafficKeys DeriveTCPTrafficKeys(const Key& traffic_secret, const Key& handshake_hash);

// The per-direction roots of a UDP association's flow keys.
struct UDPRootKeys {
  Key ClientToServer;
  Key ServerToClient;
};
UDPRootKeys DeriveUDPRootKeys(const Key& traffic_secret, const Key& handshake_hash);
Key DeriveFlowKey(const Key& root, uint32_t flow);
Key DeriveHeaderKey(const Key& server_public_key, uint8_t direction);
Key DeriveTimePaddingKey(const Key& responder_to_initiator_key, const Key& handshake_hash);

struct AcceptResult {
  Accept accept;
  Key handshake_hash{};
};

// One client handshake attempt, owned by its caller. Move-only.
class Handshake {
 public:
  struct Started;
  // Marshals the hello, writes message 1 (with `extra` after the hello for UDP) and masks it.
  // An empty `random` uses the system's secure source.
  static Result<Started> StartClient(uint8_t transport, std::span<const uint8_t> extra,
                                     const RandomSource& random, const Key& server_public_key,
                                     const Hello& hello);

  // A moved-from handshake is destroyed.
  Handshake(Handshake&& other) noexcept;
  Handshake& operator=(Handshake&& other) noexcept;
  ~Handshake() { Destroy(); }

  // Reads the server's message 2 (left unchanged). A reply that does not authenticate leaves the
  // handshake as it was, unless it carried a key that breaks the Diffie-Hellman step; every
  // other outcome after a successful read destroys the handshake.
  Result<AcceptResult> ReadAccept(std::span<const uint8_t> message);
  // Derive(hello's early secret, client ephemeral key, early label). TCP.
  Key EarlyKey() const;
  // Wipes every secret and drops the Noise state. Safe to call more than once.
  void Destroy();

  bool Destroyed() const { return !state_.has_value(); }
  uint8_t Transport() const { return transport_; }
  const Hello& HelloSent() const { return hello_; }
  const Key& ClientEphemeral() const { return ephemeral_public_; }
  size_t MaxReply() const { return max_reply_; }

  // Reads message 2 and returns its payload, h and the responder-to-initiator Noise key (which
  // only time probes use; the caller wipes it). Does not destroy on success.
  struct Message2 {
    std::vector<uint8_t> payload;
    Key handshake_hash{};
    Key responder_to_initiator{};
  };
  Result<Message2> ReadMessage2(std::span<const uint8_t> message);

 private:
  Handshake() = default;

  std::optional<noise::HandshakeState> state_;
  Key server_public_key_{};
  uint8_t transport_ = 0;
  bool client_ = true;
  Hello hello_;
  Key ephemeral_public_{};
  size_t max_reply_ = 0;
};

struct Handshake::Started {
  Handshake handshake;
  std::vector<uint8_t> message1;
};

// Overwrites memory in a way the compiler may not drop.
void Wipe(std::span<uint8_t> b);
template <size_t N>
void Wipe(std::array<uint8_t, N>& a) {
  Wipe(std::span<uint8_t>(a));
}

}  // namespace velto::v36
