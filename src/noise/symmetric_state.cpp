#include <cstring>

#include "noise/crypto.h"
#include "noise/noise.h"

namespace velto::noise {

SymmetricState::SymmetricState(HashKind hash, std::string_view protocol_name) : hash_(hash) {
  // A name of at most HASHLEN bytes is used as h directly, zero-padded; a longer one is hashed.
  if (protocol_name.size() <= h_.size()) {
    std::memcpy(h_.data(), protocol_name.data(), protocol_name.size());
  } else {
    auto name =
        std::span(reinterpret_cast<const uint8_t*>(protocol_name.data()), protocol_name.size());
    crypto::Hash(hash, {name}, h_);
  }
  ck_ = h_;
}

SymmetricState& SymmetricState::operator=(const SymmetricState& other) {
  if (this != &other) {
    crypto::Wipe(ck_);
    hash_ = other.hash_;
    ck_ = other.ck_;
    h_ = other.h_;
    cipher_ = other.cipher_;
  }
  return *this;
}

SymmetricState::~SymmetricState() { crypto::Wipe(ck_); }

void SymmetricState::MixKey(std::span<const uint8_t> input_key_material) {
  // HASHLEN is 32 for both hashes, so temp_k needs no truncation.
  Key temp_k;
  crypto::Hkdf(hash_, ck_, input_key_material, ck_, temp_k);
  cipher_.InitializeKey(temp_k);
  crypto::Wipe(temp_k);
}

void SymmetricState::MixKeyAndHash(std::span<const uint8_t> input_key_material) {
  Key temp_h, temp_k;
  crypto::Hkdf(hash_, ck_, input_key_material, ck_, temp_h, temp_k);
  MixHash(temp_h);
  cipher_.InitializeKey(temp_k);
  crypto::Wipe(temp_h);
  crypto::Wipe(temp_k);
}

void SymmetricState::MixHash(std::span<const uint8_t> data) {
  Key prev = h_;
  crypto::Hash(hash_, {prev, data}, h_);
}

Status SymmetricState::EncryptAndHash(std::span<const uint8_t> plaintext,
                                      std::vector<uint8_t>& out) {
  size_t at = out.size();
  if (auto st = cipher_.EncryptWithAd(h_, plaintext, out); !st) return st;
  MixHash(std::span(out).subspan(at));
  return {};
}

Status SymmetricState::DecryptAndHash(std::span<const uint8_t> ciphertext,
                                      std::vector<uint8_t>& out) {
  if (auto st = cipher_.DecryptWithAd(h_, ciphertext, out); !st) return st;
  MixHash(ciphertext);
  return {};
}

std::pair<CipherState, CipherState> SymmetricState::Split() const {
  Key k1, k2;
  crypto::Hkdf(hash_, ck_, {}, k1, k2);
  std::pair<CipherState, CipherState> out;
  out.first.InitializeKey(k1);
  out.second.InitializeKey(k2);
  crypto::Wipe(k1);
  crypto::Wipe(k2);
  return out;
}

}  // namespace velto::noise
