/*
 * Drives a Noise handshake by walking the token list of each message in the pattern. New hashes in
 * what both sides must already agree on; after that WriteMessage and ReadMessage alternate between
 * the peers. Each works on a copy of the Progress, which holds the symmetric state, the ephemeral
 * and remote keys and the message index, and stores it back only on success. Processing the last
 * message derives the two transport ciphers, which Split hands out once.
 */
#include "noise/crypto.h"
#include "noise/noise.h"

namespace velto::noise {
namespace {

// The public key a pre-message token names, from this side's keys or the peer's.
Result<Key> PremessageKey(Token token, bool local, const HandshakeConfig& config) {
  // The key has to be configured in advance, since a pre-message is not sent; a token other than e
  // or s also ends in ErrMissingKey.
  if (token == Token::kE) {
    if (local && config.local_ephemeral) return config.local_ephemeral->public_key;
    if (!local && config.remote_ephemeral) return *config.remote_ephemeral;
  } else if (token == Token::kS) {
    if (local && config.local_static) return config.local_static->public_key;
    if (!local && config.remote_static) return *config.remote_static;
  }
  return Fail(ErrMissingKey);
}

// On a failed exchange X25519 wipes `shared` itself, so the early return leaves no secret behind.
Status MixDH(SymmetricState& symmetric, const std::optional<KeyPair>& local,
             const std::optional<Key>& remote) {
  if (!local || !remote) return Fail(ErrMissingKey);
  Key shared;
  if (auto st = crypto::X25519(local->private_key, *remote, shared); !st) return st;
  symmetric.MixKey(shared);
  crypto::Wipe(shared);
  return {};
}

}  // namespace

// The pattern must not be null and is kept by pointer, so it has to outlive the state. A pattern
// named XX gives a name starting "Noise_XX_25519_ChaChaPoly_", and the name seeds the symmetric
// state.
Result<HandshakeState> HandshakeState::New(HandshakeConfig config) {
  const HandshakePattern& pattern = *config.pattern;
  std::string name = "Noise_";
  name += pattern.name;
  name += "_25519_ChaChaPoly_";
  name += HashName(config.hash);

  Progress progress{
      .symmetric = SymmetricState(config.hash, name),
      .e = config.local_ephemeral,
      .re = config.remote_ephemeral,
      .rs = config.remote_static,
  };
  // Prologue, initiator keys, responder keys: both peers must hash them in this order, or their
  // first authenticated message fails to decrypt.
  progress.symmetric.MixHash(config.prologue);
  for (Token t : pattern.initiator_premessage) {
    auto key = PremessageKey(t, config.initiator, config);
    if (!key) return Fail(key.error());
    progress.symmetric.MixHash(*key);
  }
  for (Token t : pattern.responder_premessage) {
    // The flag is inverted because the responder's pre-message keys are ours exactly when we are
    // not the initiator.
    auto key = PremessageKey(t, !config.initiator, config);
    if (!key) return Fail(key.error());
    progress.symmetric.MixHash(*key);
  }
  HandshakeState hs(pattern, config.initiator, std::move(name), std::move(progress),
                    std::move(config.local_static), std::move(config.random));
  hs.psks_ = std::move(config.psks);
  return hs;
}

HandshakeState::~HandshakeState() { WipePSKs(); }

void HandshakeState::WipePSKs() {
  for (Key& k : psks_) crypto::Wipe(k);
}

// The old keys are wiped before the move replaces their storage.
void HandshakeState::SetPreSharedKeys(std::vector<Key> psks) {
  WipePSKs();
  psks_ = std::move(psks);
}

HandshakeState::HandshakeState(const HandshakePattern& pattern, bool initiator,
                               std::string protocol_name, Progress progress,
                               std::optional<KeyPair> s, RandomSource random)
    : pattern_(&pattern),
      initiator_(initiator),
      protocol_name_(std::move(protocol_name)),
      progress_(std::move(progress)),
      s_(std::move(s)),
      psk_mode_(UsesPSK(pattern)),
      random_(std::move(random)) {}

bool HandshakeState::Complete() const { return progress_.next >= pattern_->messages.size(); }

// Messages with an even index belong to the initiator. At index 0 the initiator writes and the
// responder reads; at index 1 it is the other way round.
bool HandshakeState::WriteTurn() const {
  return !Complete() && ((progress_.next % 2 == 0) == initiator_);
}

const KeyPair* HandshakeState::LocalEphemeral() const {
  return progress_.e ? &*progress_.e : nullptr;
}

// The first letter of a DH token names the initiator's key and the second the responder's. For es
// the initiator combines its ephemeral with the remote static key, and the responder its static
// with the remote ephemeral, which gives both the same secret.
Status HandshakeState::Mix(Progress& work, Token token) const {
  switch (token) {
    case Token::kEE:
      return MixDH(work.symmetric, work.e, work.re);
    case Token::kES:
      return initiator_ ? MixDH(work.symmetric, work.e, work.rs)
                        : MixDH(work.symmetric, s_, work.re);
    case Token::kSE:
      return initiator_ ? MixDH(work.symmetric, s_, work.re)
                        : MixDH(work.symmetric, work.e, work.rs);
    case Token::kSS:
      return MixDH(work.symmetric, s_, work.rs);
    case Token::kPSK:
      if (work.psk_next >= psks_.size()) return Fail(ErrMissingKey);
      // The position lives in `work`, so a message that fails later does not use up the key.
      work.symmetric.MixKeyAndHash(psks_[work.psk_next++]);
      return {};
    case Token::kE:
    case Token::kS:
      break;
  }
  return {};
}

// Has to run after the index was advanced. The first cipher serves the direction from initiator to
// responder, so the responder swaps the pair.
void HandshakeState::FinishIfLast(Progress& work) {
  if (work.next < pattern_->messages.size()) return;
  auto [c1, c2] = work.symmetric.Split();
  transport_ = initiator_ ? TransportCiphers{.send = c1, .receive = c2}
                          : TransportCiphers{.send = c2, .receive = c1};
}

// Appends one handshake message to `message`. On failure the buffer is cut back to its old length
// and the handshake stays at the same message.
Status HandshakeState::WriteMessage(std::span<const uint8_t> payload,
                                    std::vector<uint8_t>& message) {
  if (!WriteTurn()) return Fail(ErrWrongTurn);
  // Work on a copy; the state changes only when the whole message has been written.
  Progress work = progress_;
  const size_t at = message.size();
  auto fail = [&](Error err) -> Status {
    message.resize(at);
    return Fail(std::move(err));
  };
  for (Token token : pattern_->messages[work.next]) {
    if (token == Token::kE) {
      // A configured ephemeral is used as it is. A generated one sits in the copy, so a failed
      // attempt discards it and the next draws a new one.
      if (!work.e) {
        auto kp = GenerateKeyPair(random_);
        if (!kp) return fail(kp.error());
        work.e = std::move(*kp);
      }
      message.insert(message.end(), work.e->public_key.begin(), work.e->public_key.end());
      work.symmetric.MixHash(work.e->public_key);
      // With pre-shared keys the ephemeral also enters the key, so that encryption under a PSK
      // differs from one handshake to the next.
      if (psk_mode_) work.symmetric.MixKey(work.e->public_key);
    } else if (token == Token::kS) {
      if (!s_) return fail(ErrMissingKey);
      if (auto st = work.symmetric.EncryptAndHash(s_->public_key, message); !st) {
        return fail(st.error());
      }
    } else if (auto st = Mix(work, token); !st) {
      return fail(st.error());
    }
  }
  if (auto st = work.symmetric.EncryptAndHash(payload, message); !st) return fail(st.error());
  // Measures just the bytes added by this call, not what the buffer held before.
  if (message.size() - at > kMaxMessageLen) return fail(ErrMessageTooLong);
  ++work.next;
  FinishIfLast(work);
  progress_ = std::move(work);
  return {};
}

Status HandshakeState::ReadMessage(std::span<const uint8_t> message,
                                   std::vector<uint8_t>& payload) {
  if (Complete() || WriteTurn()) return Fail(ErrWrongTurn);
  if (message.size() > kMaxMessageLen) return Fail(ErrMessageTooLong);
  // Work on a copy, so that a message that fails anywhere (a forged reply, a low-order key)
  // leaves the state as it was and the next message can still be read.
  Progress work = progress_;
  std::span<const uint8_t> rest = message;
  for (Token token : pattern_->messages[work.next]) {
    if (token == Token::kE) {
      if (rest.size() < kKeyLen) return Fail(ErrMessageTooShort);
      Key re;
      std::copy_n(rest.begin(), kKeyLen, re.begin());
      work.re = re;
      work.symmetric.MixHash(re);
      if (psk_mode_) work.symmetric.MixKey(re);
      rest = rest.subspan(kKeyLen);
    } else if (token == Token::kS) {
      // A static key arrives in the clear until some key has been mixed in: 32 bytes then, 32 + 16
      // = 48 with the tag afterwards.
      const size_t len = kKeyLen + (work.symmetric.HasKey() ? kTagLen : 0);
      if (rest.size() < len) return Fail(ErrMessageTooShort);
      std::vector<uint8_t> rs;
      if (auto st = work.symmetric.DecryptAndHash(rest.first(len), rs); !st) return st;
      work.rs.emplace();
      std::copy_n(rs.begin(), kKeyLen, work.rs->begin());
      rest = rest.subspan(len);
    } else if (auto st = Mix(work, token); !st) {
      return st;
    }
  }
  // Once a key is set, even an empty payload carries a tag, so fewer bytes mean a truncated
  // message.
  if (work.symmetric.HasKey() && rest.size() < kTagLen) return Fail(ErrMessageTooShort);
  // The last step: on failure it leaves `payload` as it was.
  if (auto st = work.symmetric.DecryptAndHash(rest, payload); !st) return st;
  ++work.next;
  FinishIfLast(work);
  progress_ = std::move(work);
  return {};
}

Result<TransportCiphers> HandshakeState::Split() {
  if (!Complete()) return Fail(ErrNotComplete);
  if (split_taken_) return Fail(ErrAlreadySplit);
  // The ciphers are handed over once, because two holders of the same keys and counters would
  // repeat nonces.
  split_taken_ = true;
  TransportCiphers out = std::move(*transport_);
  transport_.reset();
  return out;
}

}  // namespace velto::noise
