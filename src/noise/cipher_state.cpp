/*
 * Encrypts and decrypts a sequence of messages under one key, appending each result to the
 * caller's buffer. Before InitializeKey has run, both directions pass data through unchanged. Each
 * success uses up one nonce, so the two ends must process messages in the same order.
 */
#include <limits>

#include "noise/crypto.h"
#include "noise/noise.h"

namespace velto::noise {
namespace {

// 2^64 - 1 is reserved: a state whose nonce reached it can no longer be used.
constexpr uint64_t kNonceLimit = std::numeric_limits<uint64_t>::max();

}  // namespace

// The copy shares key and nonce, so only one of the two may go on encrypting; otherwise a nonce
// repeats.
CipherState& CipherState::operator=(const CipherState& other) {
  if (this != &other) {
    crypto::Wipe(k_);
    k_ = other.k_;
    has_key_ = other.has_key_;
    n_ = other.n_;
  }
  return *this;
}

CipherState::~CipherState() { crypto::Wipe(k_); }

void CipherState::InitializeKey(const Key& key) {
  k_ = key;
  has_key_ = true;
  n_ = 0;
}

Status CipherState::EncryptWithAd(std::span<const uint8_t> ad, std::span<const uint8_t> plaintext,
                                  std::vector<uint8_t>& out) {
  if (!has_key_) {
    out.insert(out.end(), plaintext.begin(), plaintext.end());
    return {};
  }
  if (n_ == kNonceLimit) return Fail(ErrNonceExhausted);
  size_t at = out.size();
  out.resize(at + plaintext.size() + kTagLen);
  crypto::Seal(k_, n_, ad, plaintext, out.data() + at);
  ++n_;
  return {};
}

Status CipherState::DecryptWithAd(std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext,
                                  std::vector<uint8_t>& out) {
  if (!has_key_) {
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
    return {};
  }
  if (n_ == kNonceLimit) return Fail(ErrNonceExhausted);
  if (ciphertext.size() < kTagLen) return Fail(ErrMessageTooShort);
  size_t at = out.size();
  out.resize(at + ciphertext.size() - kTagLen);
  if (!crypto::Open(k_, n_, ad, ciphertext, out.data() + at)) {
    // Restores the caller's buffer. The nonce stays too, so a forged message does not put the
    // receiver out of step.
    out.resize(at);
    return Fail(ErrAuthFailed);
  }
  ++n_;
  return {};
}

}  // namespace velto::noise
