// MAC1, MAC2 and the cookie reply. The responder (CookieChecker) proves with MAC1 that a
// handshake message was meant for its public key, before any Diffie-Hellman work; under load it
// asks for MAC2, keyed with a cookie bound to the sender's address, and answers messages without
// one with a cookie reply under XChaCha20-Poly1305. The initiator's side (CookieGenerator) adds
// the MACs to its messages and keeps the latest cookie for two minutes.
//
// Thread-safety: both classes lock internally; their methods may be called from any thread.
#pragma once

#include <mutex>
#include <span>

#include "base/clock.h"
#include "engine/wireguard/messages.h"
#include "engine/wireguard/primitives.h"

namespace velto::wireguard {

class CookieChecker {
 public:
  explicit CookieChecker(Clock& clock) : clock_(clock) {}
  // The responder's own public key (the device's); before one is set every MAC1 fails.
  void Init(const Key32& public_key);

  // `msg` is the whole initiation or response; MAC1 covers everything before it.
  bool CheckMAC1(std::span<const uint8_t> msg);
  // MAC2 with the cookie of `src` (the sender's address bytes).
  bool CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src);
  // A reply to `msg` for `receiver` (the message's sender index) carrying the cookie of `src`.
  MessageCookieReply CreateReply(std::span<const uint8_t> msg, uint32_t receiver,
                                 std::span<const uint8_t> src);

 private:
  Mac16 CookieFor(std::span<const uint8_t> src);  // with mu_ held

  Clock& clock_;
  std::mutex mu_;
  bool ready_ = false;
  Key32 mac1_key_{};
  Key32 encryption_key_{};
  Key32 secret_{};
  MonoTime secret_set_{};
  bool secret_valid_ = false;
};

class CookieGenerator {
 public:
  explicit CookieGenerator(Clock& clock) : clock_(clock) {}
  // The peer's public key, which keys MAC1 and the cookie reply's encryption.
  void Init(const Key32& peer_public_key);

  // Fills the last 32 bytes of `msg` (MAC1, then MAC2 when a fresh cookie is held).
  void AddMacs(std::span<uint8_t> msg);
  // Takes a cookie reply to the last message this side sent; false when it does not decrypt.
  bool ConsumeReply(const MessageCookieReply& reply);

 private:
  Clock& clock_;
  std::mutex mu_;
  Key32 mac1_key_{};
  Key32 encryption_key_{};
  Mac16 last_mac1_{};
  bool has_last_mac1_ = false;
  Mac16 cookie_{};
  MonoTime cookie_set_{};
  bool has_cookie_ = false;
};

}  // namespace velto::wireguard
