#include "noise/crypto.h"
#include "noise/noise.h"

namespace velto::noise {

std::string_view HashName(HashKind hash) {
  return hash == HashKind::kSHA256 ? "SHA256" : "BLAKE2s";
}

KeyPair::~KeyPair() { crypto::Wipe(private_key); }

Result<KeyPair> GenerateKeyPair(const RandomSource& random) {
  KeyPair kp;
  if (random) {
    if (auto st = random(kp.private_key); !st) return Fail(st.error());
  } else {
    crypto::SystemRandom(kp.private_key);
  }
  crypto::X25519Base(kp.private_key, kp.public_key);
  return kp;
}

KeyPair KeyPairFromPrivate(const Key& private_key) {
  KeyPair kp;
  kp.private_key = private_key;
  crypto::X25519Base(kp.private_key, kp.public_key);
  return kp;
}

}  // namespace velto::noise
