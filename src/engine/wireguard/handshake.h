// The handshake: Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s with WireGuard's identifier as prologue,
// the initiation carrying a TAI64N timestamp, the response an empty payload. Also the TAI64N
// clock and the table of local session indices.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/error.h"
#include "base/time.h"
#include "engine/wireguard/messages.h"
#include "engine/wireguard/primitives.h"
#include "noise/noise.h"

namespace velto::wireguard {

inline const Error ErrHandshakeInvalid =
    Error::Sentinel("wireguard: handshake message does not authenticate");

// 8 bytes big-endian TAI seconds (2^62 + 10 + Unix seconds), 4 bytes big-endian nanoseconds,
// the nanoseconds rounded down to 2^24 so that the message does not reveal the sender's clock
// more finely than that.
using Tai64n = std::array<uint8_t, 12>;
Tai64n Tai64nFrom(Time t);
// a later than b.
bool Tai64nAfter(const Tai64n& a, const Tai64n& b);

// The handshake state of one initiation in progress (ours, or the peer's we answered).
struct PendingHandshake {
  noise::HandshakeState state;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
};

// Writes our initiation to `remote_static`, filling everything but the MACs.
Result<PendingHandshake> CreateInitiation(const noise::KeyPair& local, const Key32& remote_static,
                                          const Key32& psk, const Tai64n& timestamp,
                                          uint32_t local_index, MessageInitiation& msg);

// A peer's initiation, read as far as one can without knowing the peer: the state, the
// initiator's static key and its timestamp.
struct ConsumedInitiation {
  PendingHandshake pending;
  Key32 remote_static{};
  Tai64n timestamp{};
};
Result<ConsumedInitiation> ConsumeInitiation(const noise::KeyPair& local,
                                             const MessageInitiation& msg);

// Our response in `pending` (from ConsumeInitiation), with the peer's psk; everything but MACs.
Status CreateResponse(PendingHandshake& pending, const Key32& psk, MessageResponse& msg);
// The peer's response to our initiation in `pending`.
Status ConsumeResponse(PendingHandshake& pending, const MessageResponse& msg);

// The transport keys of a completed handshake.
struct SessionKeys {
  Key32 send{};
  Key32 receive{};
  ~SessionKeys() {
    Wipe(send.data(), send.size());
    Wipe(receive.data(), receive.size());
  }
};
Result<SessionKeys> DeriveSessionKeys(PendingHandshake& pending);

// Local indices of handshakes and keypairs: random, unique while held.
template <typename T>
class IndexTable {
 public:
  // A fresh index for `value`.
  uint32_t Insert(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    for (;;) {
      uint32_t index;
      RandomBytes({reinterpret_cast<uint8_t*>(&index), sizeof index});
      if (table_.emplace(index, std::move(value)).second) return index;
    }
  }
  void Replace(uint32_t index, std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    table_[index] = std::move(value);
  }
  void Delete(uint32_t index) {
    std::lock_guard lock(mu_);
    table_.erase(index);
  }
  std::shared_ptr<T> Lookup(uint32_t index) const {
    std::lock_guard lock(mu_);
    auto it = table_.find(index);
    return it == table_.end() ? nullptr : it->second;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return table_.size();
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<uint32_t, std::shared_ptr<T>> table_;
};

}  // namespace velto::wireguard
