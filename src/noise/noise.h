// The Noise protocol framework (revision 34) for the handshakes this program speaks: DH 25519,
// cipher ChaChaPoly (IETF ChaCha20-Poly1305, nonce = 4 zero bytes then the 64-bit counter in
// little-endian order) and hash SHA-256 or BLAKE2s. The tunnel uses Noise_NK_25519_ChaChaPoly_
// SHA256; the WireGuard engine's handshake is Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s.
//
// The layering follows the framework: CipherState (one key and nonce), SymmetricState (chaining
// key and handshake hash), HandshakeState (a pattern interpreted token by token). Patterns are
// data, so a new pattern is a new table, not new code.
//
// Ownership and threads: every object here is a plain value used by one task at a time; nothing
// is shared between objects. Secret material (private keys, cipher keys, chaining keys) is wiped
// when the object holding it is destroyed or overwritten. What cannot be wiped from here: copies
// that the compiler keeps in registers or spills to the stack inside OpenSSL and libsodium, and
// plaintexts that callers keep in their own buffers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velto::noise {

// DHLEN of 25519, the cipher key length and HASHLEN of both supported hashes are all 32, so one
// type serves for public keys, cipher keys, chaining keys and handshake hashes.
inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kTagLen = 16;
// The framework's limit on any handshake or transport message.
inline constexpr size_t kMaxMessageLen = 65535;

using Key = std::array<uint8_t, kKeyLen>;

inline const Error ErrAuthFailed = Error::Sentinel("noise: message authentication failed");
// A Diffie-Hellman result of all zeros: the peer sent a low-order (or zero) public key. The
// handshake cannot come to a secret shared with anyone, so it is refused.
inline const Error ErrDHFailed = Error::Sentinel("noise: Diffie-Hellman result is zero");
inline const Error ErrMessageTooShort = Error::Sentinel("noise: message too short");
inline const Error ErrMessageTooLong = Error::Sentinel("noise: message longer than 65535 bytes");
inline const Error ErrNonceExhausted = Error::Sentinel("noise: nonce exhausted");
inline const Error ErrWrongTurn = Error::Sentinel("noise: handshake message out of turn");
inline const Error ErrNotComplete = Error::Sentinel("noise: handshake not complete");
inline const Error ErrAlreadySplit = Error::Sentinel("noise: transport ciphers already taken");
inline const Error ErrMissingKey =
    Error::Sentinel("noise: handshake needs a key that was not configured");

enum class HashKind : uint8_t { kSHA256, kBLAKE2s };
// The hash's name in a protocol name: "SHA256" or "BLAKE2s".
std::string_view HashName(HashKind hash);

// Fills the span with random bytes. An empty function means the system's secure random source.
using RandomSource = std::function<Status(std::span<uint8_t>)>;

// A 25519 key pair. The private key is wiped when the pair is destroyed.
struct KeyPair {
  Key public_key{};
  Key private_key{};

  KeyPair() = default;
  KeyPair(const KeyPair&) = default;
  KeyPair& operator=(const KeyPair&) = default;
  ~KeyPair();
};

// A fresh key pair from `random` (the system's source when empty).
Result<KeyPair> GenerateKeyPair(const RandomSource& random = {});
// The key pair of a given private key (clamping happens inside the scalar multiplication).
KeyPair KeyPairFromPrivate(const Key& private_key);

// One direction's key and nonce. Without a key, encryption and decryption pass data through
// unchanged, as the framework asks for the first handshake tokens.
//
// Copying a keyed CipherState and encrypting with both copies reuses nonces; the framework's own
// states copy it only to roll back a failed read.
class CipherState {
 public:
  CipherState() = default;
  CipherState(const CipherState& other) = default;
  CipherState& operator=(const CipherState& other);
  ~CipherState();

  // Sets the key and resets the nonce to 0.
  void InitializeKey(const Key& key);
  bool HasKey() const { return has_key_; }
  void SetNonce(uint64_t n) { n_ = n; }
  uint64_t Nonce() const { return n_; }
  // The raw key (zeros without one), for keys that a protocol derives from a transport key.
  const Key& KeyBytes() const { return k_; }

  // Appends the ciphertext (plaintext plus a 16-byte tag; the plaintext itself without a key) to
  // `out`. `plaintext` must not point into `out`. Fails with ErrNonceExhausted once the nonce
  // has reached 2^64 - 1.
  Status EncryptWithAd(std::span<const uint8_t> ad, std::span<const uint8_t> plaintext,
                       std::vector<uint8_t>& out);
  // Appends the plaintext to `out`. On ErrAuthFailed (or a ciphertext shorter than the tag:
  // ErrMessageTooShort) nothing changes: neither the nonce nor `out`.
  Status DecryptWithAd(std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext,
                       std::vector<uint8_t>& out);

 private:
  Key k_{};
  bool has_key_ = false;
  uint64_t n_ = 0;
};

// The chaining key, the handshake hash and the handshake's CipherState.
class SymmetricState {
 public:
  // InitializeSymmetric with the full protocol name ("Noise_NK_25519_ChaChaPoly_SHA256").
  SymmetricState(HashKind hash, std::string_view protocol_name);
  SymmetricState(const SymmetricState&) = default;
  SymmetricState& operator=(const SymmetricState& other);
  ~SymmetricState();

  void MixKey(std::span<const uint8_t> input_key_material);
  // The psk token's step: ck, temp_h, temp_k = HKDF(ck, ikm, 3); MixHash(temp_h); key temp_k.
  void MixKeyAndHash(std::span<const uint8_t> input_key_material);
  void MixHash(std::span<const uint8_t> data);
  // Append to `out`; on failure `out`, the hash and the nonce are unchanged.
  Status EncryptAndHash(std::span<const uint8_t> plaintext, std::vector<uint8_t>& out);
  Status DecryptAndHash(std::span<const uint8_t> ciphertext, std::vector<uint8_t>& out);
  // The two transport CipherStates: initiator-to-responder first.
  std::pair<CipherState, CipherState> Split() const;

  bool HasKey() const { return cipher_.HasKey(); }
  const Key& HandshakeHash() const { return h_; }
  HashKind Hash() const { return hash_; }

 private:
  HashKind hash_;
  Key ck_{};
  Key h_{};
  CipherState cipher_;
};

// Handshake pattern tokens. kPSK is what the psk modifier adds; a pattern that holds one also
// mixes every e token into the key (the framework's rule for psk handshakes).
enum class Token : uint8_t { kE, kS, kEE, kES, kSE, kSS, kPSK };

struct HandshakePattern {
  std::string name;  // as in the protocol name: "NK", "IKpsk2"
  std::vector<Token> initiator_premessage;
  std::vector<Token> responder_premessage;
  // Alternating messages, the initiator's first.
  std::vector<std::vector<Token>> messages;
};

// NK:  <- s  ...  -> e, es  <- e, ee
const HandshakePattern& PatternNK();
// IK:  <- s  ...  -> e, es, s, ss  <- e, ee, se
const HandshakePattern& PatternIK();
// IK with psk2: the psk token ends the second message (WireGuard's handshake).
const HandshakePattern& PatternIKpsk2();
// The psk modifier: psk0 puts a psk token first in the first message, pskN (N >= 1) last in
// message N. The name gains "pskN" ("+pskN" after an earlier modifier). A position past the last
// message leaves the pattern unchanged.
HandshakePattern WithPSK(const HandshakePattern& pattern, size_t position);
bool UsesPSK(const HandshakePattern& pattern);

struct HandshakeConfig {
  const HandshakePattern* pattern = &PatternNK();
  HashKind hash = HashKind::kSHA256;
  bool initiator = false;
  std::vector<uint8_t> prologue;
  std::optional<KeyPair> local_static;
  // Used for the local e token instead of a fresh key pair (test vectors), or the key pair of a
  // pre-message e.
  std::optional<KeyPair> local_ephemeral;
  std::optional<Key> remote_static;
  std::optional<Key> remote_ephemeral;
  // The pre-shared keys, used in the order the pattern's psk tokens come. A responder that learns
  // who the initiator is only from the first message may set them later (SetPreSharedKeys).
  std::vector<Key> psks;
  // Source of the local ephemeral key; the system's secure source when empty.
  RandomSource random;
};

// The transport ciphers, seen from this side of the handshake.
struct TransportCiphers {
  CipherState send;
  CipherState receive;
};

// One handshake, from InitializeHandshake to Split. Move-only: two copies could encrypt
// different messages under the same key and nonce.
//
// WriteMessage and ReadMessage are transactional: when either fails, the state is exactly what it
// was before the call (hash, chaining key, nonce, remote keys, position in the pattern), so a
// reader may discard a forged or damaged message and try the next one.
class HandshakeState {
 public:
  // Checks that the keys the pattern's pre-messages name were given and hashes them with the
  // prologue.
  static Result<HandshakeState> New(HandshakeConfig config);

  HandshakeState(HandshakeState&&) = default;
  HandshakeState& operator=(HandshakeState&&) = default;
  HandshakeState(const HandshakeState&) = delete;
  HandshakeState& operator=(const HandshakeState&) = delete;
  ~HandshakeState();

  // Appends the next message, carrying `payload`, to `message`. ErrWrongTurn when the next
  // message is the peer's or the handshake is complete; ErrMessageTooLong when the message would
  // exceed 65535 bytes; ErrDHFailed, ErrMissingKey or the random source's error otherwise.
  Status WriteMessage(std::span<const uint8_t> payload, std::vector<uint8_t>& message);
  // Reads the peer's next message and appends its payload to `payload`. ErrAuthFailed when it
  // does not authenticate, ErrDHFailed when it carries a low-order key, ErrMessageTooShort or
  // ErrMessageTooLong for impossible lengths, ErrWrongTurn when it is not the peer's turn.
  Status ReadMessage(std::span<const uint8_t> message, std::vector<uint8_t>& payload);

  bool Initiator() const { return initiator_; }
  bool Complete() const;
  // Whether the next message is this side's to write.
  bool WriteTurn() const;
  std::string_view ProtocolName() const { return protocol_name_; }
  // h: after the last message, the handshake's identity for channel binding.
  const Key& HandshakeHash() const { return progress_.symmetric.HandshakeHash(); }
  // The local ephemeral key pair once generated (or injected), else null.
  const KeyPair* LocalEphemeral() const;
  // Wipes the local ephemeral key pair; a later token that needs it fails with ErrMissingKey.
  void WipeLocalEphemeral() { progress_.e.reset(); }
  // The peer's static public key once known (a pre-message or a read s token), else null.
  const Key* RemoteStatic() const { return progress_.rs ? &*progress_.rs : nullptr; }
  // Replaces the pre-shared keys (the old ones are wiped); the tokens already mixed stay mixed.
  void SetPreSharedKeys(std::vector<Key> psks);

  // The transport ciphers, once, after the last message.
  Result<TransportCiphers> Split();

 private:
  // Everything a message changes, so that a failed message can be rolled back by dropping a
  // working copy.
  struct Progress {
    SymmetricState symmetric;
    std::optional<KeyPair> e;
    std::optional<Key> re;
    std::optional<Key> rs;
    size_t next = 0;      // index of the next message pattern
    size_t psk_next = 0;  // index of the next pre-shared key
  };

  HandshakeState(const HandshakePattern& pattern, bool initiator, std::string protocol_name,
                 Progress progress, std::optional<KeyPair> s, RandomSource random);
  Status Mix(Progress& work, Token token) const;
  void WipePSKs();
  void FinishIfLast(Progress& work);

  const HandshakePattern* pattern_;
  bool initiator_;
  std::string protocol_name_;
  Progress progress_;
  std::optional<KeyPair> s_;
  std::vector<Key> psks_;
  bool psk_mode_ = false;
  RandomSource random_;
  std::optional<TransportCiphers> transport_;
  bool split_taken_ = false;
};

}  // namespace velto::noise
