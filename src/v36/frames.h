// What record codes and packet types mean, which payloads are well formed, the OPEN payload that
// starts a stream, and the lifecycle of the streams one tunnel carries one after another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "protocol/protocol.h"

namespace velto::v36 {

enum : uint8_t {
  CodeData = 0,
  CodeFIN = 1,
  CodeACK = 3,
  CodeClose = 4,
  CodeCloseACK = 5,
  CodePing = 6,
  CodePong = 7,
  CodeSwitch = 8,
  CodeOpen = 9,
};

// UDP packet types.
enum : uint8_t {
  PacketDatagram = 1,
  PacketFlowClose = 2,
  PacketEmpty = 3,
  PacketPathChallenge = 4,
  PacketPathResponse = 5,
  PacketProbe = 16,
  PacketProbeReply = 17,
  PacketAssociationClose = 20,
  PacketEcho = 21,
};

inline constexpr size_t kMaxOpenPayload = 16383;

// No error when the payload suits the code.
Status ValidateTCPFrame(uint8_t code, std::span<const uint8_t> payload);

// (judged, error): judged is false for types this table does not cover (echo and unknown ones).
std::pair<bool, Error> ValidatePacket(uint8_t type, uint32_t flow, uint8_t direction,
                                      std::span<const uint8_t> message);

struct ParsedTarget {
  protocol::TargetAddr target;
  size_t used = 0;
};
// A target address at the front of b: type 1, 3 (name of 1 to 255 bytes) or 4, port not 0.
Result<ParsedTarget> ParseTarget(std::span<const uint8_t> b);

Result<std::vector<uint8_t>> OpenPayload(uint64_t generation, const protocol::TargetAddr& target,
                                         std::span<const uint8_t> first);

struct OpenRequest {
  uint64_t generation = 0;
  protocol::TargetAddr target;
  std::span<const uint8_t> first;  // inside the payload
};
Result<OpenRequest> ParseOpen(std::span<const uint8_t> payload);

// The streams of one tunnel, from the client's side. Guarded by the tunnel's send lock. Every
// operation either applies in full or refuses with ErrInvalidMessage and changes nothing.
struct Lifecycle {
  uint64_t Generation = 0;
  uint64_t Completed = 0;
  bool Active = false;
  bool Final = false;
  bool LocalFIN = false;
  bool LocalACK = false;
  bool RemoteFIN = false;
  bool RemoteACK = false;
  bool Closing = false;
  bool Closed = false;

  Status Open(uint64_t generation);
  Status SendData() const;
  Status ReceiveData() const;
  Status SentFIN(uint64_t g);
  // Whether the FIN was new.
  Result<bool> ReceivedFIN(uint64_t g);
  Status SentACK(uint64_t g);
  Status ReceivedACK(uint64_t g);
  bool Ready() const;
  Status Retire();
  // true: the request is accepted (the caller confirms it); false: a late request that changes
  // nothing.
  Result<bool> ReceivedClose(uint64_t g) const;
  // The same test, then Closed when accepted.
  Status CommitCloseACK(uint64_t g);
  Status Switch();

  friend bool operator==(const Lifecycle&, const Lifecycle&) = default;
};

}  // namespace velto::v36
