/*
 * Looks up AEAD methods by name, builds keyed ciphers for them and draws random bytes. Callers'
 * spellings pass through Canonical and Find against one constant table, while newAEADCipher
 * compares names exactly, so a name has to be normalised before it gets there. EvpAEAD serves the
 * methods with 12-byte nonces by sending short records to libsodium and the rest to OpenSSL, and
 * XChaChaAEAD uses libsodium alone. Both keep their own copy of the key and wipe it when
 * destroyed. RandomSaltBytes serves small draws from a per-thread block that RandomBytes refills.
 */
#include "cipher/aead.h"

#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "base/unicode.h"

namespace velto::cipher {

namespace {

struct TableEntry {
  std::string_view name;
  int key_size;
  int nonce_size;
};

// The name column must stay lower case, because lookups compare it byte for byte with lower-cased
// input. A name added here resolves at once, but newAEADCipher has its own list of names and must
// learn it too.
constexpr std::array<TableEntry, 6> kMethods = {{
    {"aes-128-gcm", 16, 12},
    {"aes-192-gcm", 24, 12},
    {"aes-256-gcm", 32, 12},
    {"chacha20-ietf-poly1305", 32, 12},
    {"xchacha20-ietf-poly1305", 32, 24},
    {"sodium-aes-256-gcm", 32, 12},
}};

// Exact match only. The pointer leads into the constant table, so it stays valid for the life of
// the program and the caller must not free it.
const TableEntry* Find(std::string_view canonical) {
  for (const TableEntry& e : kMethods) {
    if (e.name == canonical) return &e;
  }
  return nullptr;
}

// Blank input selects the default method: "  AES-256-GCM " becomes "aes-256-gcm", and "   "
// becomes "chacha20-ietf-poly1305". The result may still be an unknown name, so callers check it
// with Find.
std::string Canonical(std::string_view name) {
  std::string n = unicode::ToLower(unicode::TrimSpace(name));
  return n.empty() ? std::string(kDefaultMethod) : n;
}

// Must run before the libsodium calls below. Both branches of newAEADCipher that build a cipher
// call it, and call_once makes a concurrent first caller wait until the initialisation has
// finished.
void InitSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Fails only without a system random source; sealing then fails in its random draw.
    if (sodium_init() < 0) return;
  });
}

// AES-GCM and ChaCha20-Poly1305 through OpenSSL: one context per direction, keyed once; each
// record only sets its nonce.
// The library's implementation of an AEAD, fetched once. A context initialised with the legacy
// EVP_aes_256_gcm() and the like looks the implementation up again by name under the library's
// lock, and a datagram's fresh subkey initialises a fresh context every time.
const EVP_CIPHER* fetchedCipher(const char* name, const EVP_CIPHER* legacy) {
  // The fetched object is never freed here: newAEADCipher holds it in function-level statics, so
  // the fetch happens once per algorithm. If the provider has no such algorithm, the legacy object
  // takes its place.
  const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  return c != nullptr ? c : legacy;
}

class EvpAEAD final : public AEAD {
 public:
  // Names the libsodium routine for short records. kNone sends records of every size to OpenSSL,
  // as happens for AES with 16 or 24-byte keys and on a CPU without the instructions libsodium's
  // AES needs.
  enum class Small { kNone, kChaCha, kAes256 };
  EvpAEAD(const EVP_CIPHER* cipher, std::span<const uint8_t> key, Small small)
      : cipher_(cipher), small_(small) {
    key_.assign(key.begin(), key.end());
    if (small_ == Small::kAes256) {
      // The expanded AES key has to be 16-byte aligned for libsodium's vector instructions. It is
      // computed once here so that a short record does not pay for a key expansion, and the
      // destructor wipes it before freeing it.
      aes_state_ = static_cast<crypto_aead_aes256gcm_state*>(
          std::aligned_alloc(16, sizeof(crypto_aead_aes256gcm_state)));
      crypto_aead_aes256gcm_beforenm(aes_state_, key_.data());
    }
  }
  ~EvpAEAD() override {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
    OPENSSL_cleanse(key_.data(), key_.size());
    if (aes_state_ != nullptr) {
      sodium_memzero(aes_state_, sizeof *aes_state_);
      std::free(aes_state_);
    }
  }
  size_t NonceSize() const override { return 12; }

  Status Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> p, uint8_t* out) override {
    // Both routes produce the same bytes for the same key and nonce, so the size limit is a local
    // choice the peer never notices. A 4-byte chunk header or a 256-byte payload goes to
    // libsodium, a 257-byte payload to OpenSSL.
    if (nonce.size() == 12 && p.size() <= kSmallRecord && small_ != Small::kNone) {
      // Small records (chunk headers) cost more in OpenSSL's per-record set-up than in the
      // cipher itself; libsodium's implementation of the same construction has none.
      if (small_ == Small::kChaCha) {
        crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, out + p.size(), nullptr, p.data(),
                                                           p.size(), nullptr, 0, nullptr,
                                                           nonce.data(), key_.data());
      } else {
        crypto_aead_aes256gcm_encrypt_detached_afternm(out, out + p.size(), nullptr, p.data(),
                                                       p.size(), nullptr, 0, nullptr, nonce.data(),
                                                       aes_state_);
      }
      return {};
    }
    // The context is created on the first record that needs it, so an object used in one
    // direction, with short records only, may never allocate one.
    if (Status st = Ready(enc_, 1); !st) return st;
    int n = 0, fin = 0;
    // The order matters and the chain stops at the first failure. The nonce length is checked
    // before OpenSSL reads 12 bytes through the pointer; the null cipher and key keep the existing
    // key schedule and change only the nonce; the tag can be read only after the final step.
    if (nonce.size() != 12 ||
        EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        (!p.empty() &&
         EVP_EncryptUpdate(enc_, out, &n, p.data(), static_cast<int>(p.size())) != 1) ||
        EVP_EncryptFinal_ex(enc_, out + n, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + p.size()) != 1) {
      return Fail(Error::New("cipher: seal failed"));
    }
    return {};
  }

  // The length is checked first, because subtracting the tag size from a shorter record would wrap
  // around. A bad tag, a bad nonce length and a failed OpenSSL step all give ErrOpen. On OpenSSL's
  // route plaintext reaches out before the tag is checked, so after a failure the content of out
  // must not be used.
  Status Open(std::span<const uint8_t> nonce, std::span<const uint8_t> c, uint8_t* out) override {
    if (c.size() < kTagSize) return Fail(ErrOpen);
    size_t len = c.size() - kTagSize;
    // Copy the tag first: out may overlap the ciphertext.
    uint8_t tag[kTagSize];
    std::copy(c.end() - kTagSize, c.end(), tag);
    // The limit applies to the length without the tag, matching Seal: a 272-byte record holds 256
    // bytes of plaintext and still takes the short route.
    if (nonce.size() == 12 && len <= kSmallRecord && small_ != Small::kNone) {
      int rc = small_ == Small::kChaCha
                   ? crypto_aead_chacha20poly1305_ietf_decrypt_detached(
                         out, nullptr, c.data(), len, tag, nullptr, 0, nonce.data(), key_.data())
                   : crypto_aead_aes256gcm_decrypt_detached_afternm(
                         out, nullptr, c.data(), len, tag, nullptr, 0, nonce.data(), aes_state_);
      if (rc != 0) return Fail(ErrOpen);
      return {};
    }
    if (Status st = Ready(dec_, 0); !st) return st;
    int n = 0, fin = 0;
    // The expected tag has to be set before the final step, which is where the comparison takes
    // place.
    if (nonce.size() != 12 ||
        EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        (len > 0 && EVP_DecryptUpdate(dec_, out, &n, c.data(), static_cast<int>(len)) != 1) ||
        EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1 ||
        EVP_DecryptFinal_ex(dec_, out + n, &fin) != 1) {
      return Fail(ErrOpen);
    }
    return {};
  }

 private:
  // ctx refers to enc_ or dec_, so the context created here stays with the object for later
  // records. No nonce is given at this point, since Seal and Open set one for each record.
  Status Ready(EVP_CIPHER_CTX*& ctx, int enc) {
    if (ctx != nullptr) return {};
    ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr ||
        EVP_CipherInit_ex(ctx, cipher_, nullptr, key_.data(), nullptr, enc) != 1) {
      return Fail(Error::New("cipher: cannot initialise AEAD context"));
    }
    return {};
  }

  static constexpr size_t kSmallRecord = 256;
  // Not owned: it points to one of the process-wide cipher objects held by newAEADCipher.
  const EVP_CIPHER* cipher_;
  Small small_;
  crypto_aead_aes256gcm_state* aes_state_ = nullptr;
  std::vector<uint8_t> key_;
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
};

class XChaChaAEAD final : public AEAD {
 public:
  // Copies without a bound of its own. newAEADCipher has already required exactly 32 bytes, which
  // is what key_ holds.
  explicit XChaChaAEAD(std::span<const uint8_t> key) { std::copy(key.begin(), key.end(), key_); }
  ~XChaChaAEAD() override { sodium_memzero(key_, sizeof key_); }
  size_t NonceSize() const override { return 24; }

  Status Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> p, uint8_t* out) override {
    if (nonce.size() != 24) return Fail(Error::New("cipher: seal failed"));
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
        out, out + p.size(), nullptr, p.data(), p.size(), nullptr, 0, nullptr, nonce.data(), key_);
    return {};
  }
  Status Open(std::span<const uint8_t> nonce, std::span<const uint8_t> c, uint8_t* out) override {
    if (c.size() < kTagSize || nonce.size() != 24) return Fail(ErrOpen);
    size_t len = c.size() - kTagSize;
    // The tag is saved before decrypting, for the same overlap reason as in EvpAEAD.
    uint8_t tag[kTagSize];
    std::copy(c.end() - kTagSize, c.end(), tag);
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out, nullptr, c.data(), len, tag,
                                                            nullptr, 0, nonce.data(), key_) != 0) {
      return Fail(ErrOpen);
    }
    return {};
  }

 private:
  uint8_t key_[32];
};

}  // namespace

// Skips Canonical on purpose of the result: a blank name gives false here, whereas
// NormalizeAEADMethod and ResolveMethod turn it into the default method.
bool IsAEADMethod(std::string_view name) {
  return Find(unicode::ToLower(unicode::TrimSpace(name))) != nullptr;
}

Result<std::string> NormalizeAEADMethod(std::string_view name) {
  std::string n = Canonical(name);
  if (Find(n) == nullptr) return Fail(errors::Errorf("unsupported AEAD method %q", name));
  return n;
}

Result<MethodSpec> ResolveMethod(std::string_view name) {
  std::string n = Canonical(name);
  const TableEntry* e = Find(n);
  if (e == nullptr) return Fail(errors::Errorf("unsupported AEAD method %q", name));
  return MethodSpec{std::string(e->name), e->key_size, e->nonce_size};
}

Result<std::unique_ptr<AEAD>> newAEADCipher(std::string_view name, std::span<const uint8_t> key) {
  const EVP_CIPHER* c = nullptr;
  if (name == "aes-128-gcm" || name == "aes-192-gcm" || name == "aes-256-gcm" ||
      name == "sodium-aes-256-gcm") {
    // The key length, not the name, picks the AES variant, so the caller has to pass a key that
    // fits the method. "sodium-aes-256-gcm" builds the same object as "aes-256-gcm".
    switch (key.size()) {
      case 16: {
        static const EVP_CIPHER* const aes128 = fetchedCipher("AES-128-GCM", EVP_aes_128_gcm());
        c = aes128;
        break;
      }
      case 24: {
        static const EVP_CIPHER* const aes192 = fetchedCipher("AES-192-GCM", EVP_aes_192_gcm());
        c = aes192;
        break;
      }
      case 32: {
        static const EVP_CIPHER* const aes256 = fetchedCipher("AES-256-GCM", EVP_aes_256_gcm());
        c = aes256;
        break;
      }
      default:
        return Fail(errors::Errorf("crypto/aes: invalid key size %d", key.size()));
    }
    InitSodium();
    // libsodium reports AES support only after its initialisation, hence the call just before. It
    // offers AES-GCM for 32-byte keys only.
    EvpAEAD::Small small = key.size() == 32 && crypto_aead_aes256gcm_is_available()
                               ? EvpAEAD::Small::kAes256
                               : EvpAEAD::Small::kNone;
    return std::unique_ptr<AEAD>(new EvpAEAD(c, key, small));
  }
  if (name == "chacha20-ietf-poly1305" || name == "xchacha20-ietf-poly1305") {
    if (key.size() != 32) return Fail(Error::New("chacha20poly1305: bad key length"));
    InitSodium();
    if (name == "chacha20-ietf-poly1305") {
      static const EVP_CIPHER* const chacha =
          fetchedCipher("ChaCha20-Poly1305", EVP_chacha20_poly1305());
      return std::unique_ptr<AEAD>(new EvpAEAD(chacha, key, EvpAEAD::Small::kChaCha));
    }
    return std::unique_ptr<AEAD>(new XChaChaAEAD(key));
  }
  return Fail(errors::Errorf("unsupported AEAD method %s", name));
}

Status RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Fail(Error::New("crypto/rand: random source failed"));
  }
  return {};
}

namespace {

// Counts the forks this process went through, as seen by the child.
std::atomic<uint64_t> fork_generation{0};

// Runs in the child before fork returns there, when the child has a single thread, so relaxed
// ordering is enough.
void ForkedChild() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

Status RandomSaltBytes(std::span<uint8_t> out) {
  // One call of the source per datagram (with its fork check, locks and reseed test) was about a
  // twentieth of a legacy datagram's round trip; a block serves 32 salts of 32 bytes.
  static const bool fork_aware = pthread_atfork(nullptr, nullptr, ForkedChild) == 0;
  struct Block {
    uint8_t bytes[1024];
    size_t next = sizeof bytes;  // bytes before next were handed out (and wiped)
    uint64_t generation = 0;
    ~Block() { OPENSSL_cleanse(bytes, sizeof bytes); }
  };
  thread_local Block b;
  // Without the fork handler a child could not tell that its block was copied from the parent, so
  // each draw then goes straight to the source. Requests above 1024 bytes cannot fit the block and
  // do the same.
  if (!fork_aware || out.size() > sizeof b.bytes) return RandomBytes(out);
  // A changed count means this thread's block was inherited through fork. Marking it as used up
  // forces a refill below.
  if (const uint64_t g = fork_generation.load(std::memory_order_relaxed); g != b.generation) {
    b.generation = g;
    b.next = sizeof b.bytes;
  }
  // A new block starts with next at 1024, so the first draw refills it. A remainder that is too
  // short is skipped, never joined with new bytes: with 24 bytes left, a 32-byte request takes a
  // whole new block. If the refill fails, next is unchanged and the following call tries again.
  if (sizeof b.bytes - b.next < out.size()) {
    if (Status st = RandomBytes(b.bytes); !st) return st;
    b.next = 0;
  }
  std::memcpy(out.data(), b.bytes + b.next, out.size());
  OPENSSL_cleanse(b.bytes + b.next, out.size());
  b.next += out.size();
  return {};
}

}  // namespace velto::cipher
