// Known answers computed with independent tools: python3-cryptography (HKDF, AEADs),
// python3-nacl (crypto_kx, XChaCha20-Poly1305) and `openssl enc -md md5 -nosalt -P`.
#include <gtest/gtest.h>

#include "cipher/aead.h"
#include "cipher/kdf.h"
#include "cipher/kx.h"
#include "hex.h"

namespace velto::cipher {
namespace {

using testing::Unhex;
using testing::Range;
using testing::Text;
using testing::Hex;

TEST(HkdfSHA1, RFC5869Cases) {
  struct Case {
    std::vector<uint8_t> salt, ikm, info;
    int len;
    std::string okm;
  };
  // SHA-1 yields 20 bytes a block, so 42 bytes take three blocks and 82 take five, each time using
  // only 2 bytes of the last. That covers both chaining and truncation.
  std::vector<Case> cases = {
      // Test case 4
      {Range(0, 13), std::vector<uint8_t>(11, 0x0b), Range(0xf0, 0xfa), 42,
       "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"},
      // Test case 5: long inputs, 82 bytes
      {Range(0x60, 0xb0), Range(0, 0x50), Range(0xb0, 0x100), 82,
       "0bd770a74d1160f7c9f12cd5912a06ebff6adcae899d92191fe4305673ba2ffe8fa3f1a4e5ad79f3f334b3b2"
       "02b2173c486ea37ce3d397ed034c7f9dfeb15c5e927336d0441f4c4300e2cff0d0900b52d3b4"},
      // Test case 6: empty salt and info
      {{},
       std::vector<uint8_t>(22, 0x0b),
       {},
       42,
       "0ac1af7002b3d761d1e55298da9d0506b9ae52057220a306e07b6b87e8df21d0ea00033de03984d34918"},
      // Test case 7: no salt
      {{},
       std::vector<uint8_t>(22, 0x0c),
       {},
       42,
       "2c91117204d745f3500d636a62f64f0ab3bae548aa53d423b0d1f27ebba6f5e5673a081d70cce7acfc48"},
  };
  for (const Case& c : cases) {
    Result<Bytes> okm = hkdfSHA1(c.salt, c.ikm, c.info, c.len);
    ASSERT_TRUE(okm);
    EXPECT_EQ(Hex(*okm), c.okm);
  }
  // Checks the extract step alone, with the salt and input of test case 4, so a mismatch can be
  // placed in extract or in expand.
  EXPECT_EQ(Hex(hkdfExtractSHA1(Range(0, 13), std::vector<uint8_t>(11, 0x0b))),
            "9b6c18c432a7bf8f0e71c8eb88f4b30baa2ba243");
}

TEST(HkdfSHA1, LengthLimits) {
  std::vector<uint8_t> ikm(16, 1);
  // HKDF numbers its blocks with one byte, so the most it can give is 255 * 20 = 5100 bytes; 5101
  // would need a 256th block.
  EXPECT_EQ(hkdfSHA1({}, ikm, {}, 5100)->size(), 5100u);
  EXPECT_EQ(hkdfSHA1({}, ikm, {}, 5101).error().Message(), "HKDF length too large 5101");
  EXPECT_EQ(hkdfSHA1({}, ikm, {}, -1).error().Message(), "invalid HKDF length -1");
  // Zero is a valid length and gives an empty result, unlike the negative length above.
  EXPECT_TRUE(hkdfSHA1({}, ikm, {}, 0)->empty());
}

TEST(EvpBytesToKeyMD5, MatchesOpenSSLEnc) {
  // openssl enc -aes-256-cbc -md md5 -nosalt -k abc -P
  KeyIV k = evpBytesToKeyMD5(Text("abc"), 32, 16);
  // The 48 bytes wanted are three MD5 digests in a row: the first two form the key and the third
  // the IV. The first is MD5 of "abc" itself, and each later one hashes the previous digest
  // followed by the password.
  EXPECT_EQ(Hex(k.key), "900150983cd24fb0d6963f7d28e17f72ea0b31e1087a22bc5394a6636e6ed34b");
  EXPECT_EQ(Hex(k.iv), "2effa65af1c5eb20572e2f9896b90feb");
  // openssl enc -aes-256-cbc -md md5 -nosalt -k 'velto node public key' -P
  Result<Bytes> udp = DeriveUDPSessionKey("  velto node public key\n", "");
  ASSERT_TRUE(udp);
  EXPECT_EQ(Hex(*udp), "d6ba651fb2d914bf98d1c9b29350a8d3bffeb23f56fd631088154c07277bcd96");

  // Zero and negative lengths yield empty parts instead of an error, as this function has no way
  // to report one.
  EXPECT_TRUE(evpBytesToKeyMD5(Text("abc"), 0, 0).key.empty());
  EXPECT_TRUE(evpBytesToKeyMD5(Text("abc"), -3, -1).iv.empty());
  EXPECT_EQ(DeriveUDPSessionKey("x", "rc4-md5").error().Message(),
            "unsupported AEAD method \"rc4-md5\"");
}

TEST(DeriveClientSessionKeys, MatchesCryptoKx) {
  // python3-nacl: crypto_kx_client_session_keys(cpk, csk, spk) with csk = 01..20, ssk = 21..40.
  Bytes csk = Range(1, 33);
  Bytes cpk = Unhex("07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c");
  Bytes spk = Unhex("5869aff450549732cbaaed5e5df9b30a6da31cb0e5742bad5ad4a1a768f1a67b");
  Result<SessionKeys> k = DeriveClientSessionKeys(cpk, csk, spk);
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_EQ(Hex(k->rx), "49a7fb99a6bfceab13803df4eb160e8d03719170effe4d51f47d4c302e841342");
  EXPECT_EQ(Hex(k->tx), "b6e2c492f517590598b9ebf4114b6c33cc8dd0a9f8bf7c88dd6cc0213193e6cb");

  // Each call has one argument of the wrong size, so the message must name that argument and its
  // actual length.
  EXPECT_EQ(DeriveClientSessionKeys(Bytes(31), csk, spk).error().Message(),
            "client public key length mismatch: 31");
  EXPECT_EQ(DeriveClientSessionKeys(cpk, Bytes(33), spk).error().Message(),
            "client secret key length mismatch: 33");
  EXPECT_EQ(DeriveClientSessionKeys(cpk, csk, Bytes(2)).error().Message(),
            "server public key length mismatch: 2");
  // This key has the right length, so the failure comes from the exchange itself and not from the
  // size checks.
  Result<SessionKeys> low = DeriveClientSessionKeys(cpk, csk, Bytes(32, 0));
  ASSERT_FALSE(low);
  EXPECT_TRUE(low.error().Message().starts_with("x25519 derive shared key failed: "));
}

TEST(GenerateX25519KeyPair, FreshPairsAgree) {
  Result<X25519KeyPair> a = GenerateX25519KeyPair(), b = GenerateX25519KeyPair();
  ASSERT_TRUE(a && b);
  // Guards against a generator that returns the same pair on every call.
  EXPECT_NE(a->secret_key, b->secret_key);
  // A fresh pair is usable in the exchange (its public key is not a low-order point).
  EXPECT_TRUE(DeriveClientSessionKeys(a->public_key, a->secret_key, b->public_key));
}

TEST(AEAD, MatchesIndependentImplementations) {
  Bytes key = Range(0, 32), nonce = Range(0x40, 0x4c), pt = Text("velto aead known answer");
  struct Case {
    std::string method;
    size_t key_len;
    Bytes nonce;
    std::string ct;
  };
  // The two aes-256-gcm entries expect identical output, since both names stand for one algorithm.
  // The xchacha20 entry has its own 24-byte nonce; the others share the 12-byte one.
  std::vector<Case> cases = {
      {"aes-128-gcm", 16, nonce,
       "4f4c05be026b98d5eddd637490480a966c1cd7186ab7e7099fc2b30d0d32f18f2ce4b374651999"},
      {"aes-192-gcm", 24, nonce,
       "5069300efe7739d08c77a5d7335c6404a89a68e9b35e0dd8a7fc8fa623fc21c16377717023c818"},
      {"aes-256-gcm", 32, nonce,
       "94dcc257491ce666aca0375df50b643559a73c2fc0507d835e768ca2d347e11966f813b21ebfc5"},
      {"sodium-aes-256-gcm", 32, nonce,
       "94dcc257491ce666aca0375df50b643559a73c2fc0507d835e768ca2d347e11966f813b21ebfc5"},
      {"chacha20-ietf-poly1305", 32, nonce,
       "8e3110f51d6a8f6439abd66bd5801aa394ad0d6b3399330ec4b019ce22d4dca234c7db58c03f65"},
      {"xchacha20-ietf-poly1305", 32, Range(0x40, 0x58),
       "a25c6904bfc01873ee90a7d5c1f312fcb2dbc3b7643c21b091f6ad8edecc8245ce25f4d93a7307"},
  };
  for (const Case& c : cases) {
    Result<std::unique_ptr<AEAD>> a = newAEADCipher(c.method, std::span(key).first(c.key_len));
    ASSERT_TRUE(a) << c.method;
    EXPECT_EQ((*a)->NonceSize(), c.nonce.size());
    // Seal writes through a bare pointer, so the caller must provide room for the plaintext and
    // the 16-byte tag: 23 + 16 = 39 bytes here.
    Bytes out(pt.size() + 16);
    ASSERT_TRUE((*a)->Seal(c.nonce, pt, out.data()));
    EXPECT_EQ(Hex(out), c.ct) << c.method;
    // In place, and a second record with the same context.
    Bytes ct = Unhex(c.ct);
    ASSERT_TRUE((*a)->Open(c.nonce, ct, ct.data())) << c.method;
    // Opening in place leaves the vector at 39 bytes, so only the first 23 are compared.
    EXPECT_EQ(Bytes(ct.begin(), ct.begin() + pt.size()), pt);
    Bytes bad = Unhex(c.ct);
    // The last byte belongs to the tag, so the ciphertext stays intact and only authentication can
    // fail.
    bad.back() ^= 1;
    Status st = (*a)->Open(c.nonce, bad, bad.data());
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), ErrOpen));
  }
  EXPECT_EQ(newAEADCipher("aes-256-gcm", Bytes(20)).error().Message(),
            "crypto/aes: invalid key size 20");
  EXPECT_FALSE(newAEADCipher("chacha20-ietf-poly1305", Bytes(16)));
  // The constructor takes the exact lower-case name; ResolveMethod, tested below, is what accepts
  // other spellings.
  EXPECT_EQ(newAEADCipher("AES-256-GCM", key).error().Message(),
            "unsupported AEAD method AES-256-GCM");
}

TEST(Methods, ResolveAndNormalise) {
  // The expected fields are the canonical name, key length and nonce length, in bytes.
  EXPECT_EQ(*ResolveMethod(" AES-256-GCM "), (MethodSpec{"aes-256-gcm", 32, 12}));
  EXPECT_EQ(*ResolveMethod(""), (MethodSpec{"chacha20-ietf-poly1305", 32, 12}));
  EXPECT_EQ(*ResolveMethod("xchacha20-ietf-poly1305"),
            (MethodSpec{"xchacha20-ietf-poly1305", 32, 24}));
  // The error quotes the input as given, leading space included, not its trimmed form.
  EXPECT_EQ(ResolveMethod(" rc4-md5").error().Message(), "unsupported AEAD method \" rc4-md5\"");
  EXPECT_EQ(*NormalizeAEADMethod("XChaCha20-IETF-Poly1305"), "xchacha20-ietf-poly1305");
  EXPECT_TRUE(IsAEADMethod(" Aes-128-GCM"));
  // An empty name resolves to the default method above but does not itself count as an AEAD
  // method.
  EXPECT_FALSE(IsAEADMethod(""));
}

TEST(DecodeHexKey, Errors) {
  EXPECT_EQ(DecodeHexKey("public_key", " \t", 32).error().Message(), "public_key is empty");
  // Lengths are counted in decoded bytes: 62 digits make 31.
  EXPECT_EQ(DecodeHexKey("public_key", std::string(62, 'a'), 32).error().Message(),
            "public_key length mismatch: got=31 want=32");
  // An odd number of digits is reported as bad hex, not as a length mismatch.
  Result<std::vector<uint8_t>> odd = DecodeHexKey("public_key", "abc", 32);
  ASSERT_FALSE(odd);
  EXPECT_TRUE(odd.error().Message().starts_with("public_key is not valid hex: "));
  // Two characters would fit one byte, so it is the digits that are refused here.
  EXPECT_FALSE(DecodeHexKey("public_key", "zz", 1));
  EXPECT_EQ(*DecodeHexKey("k", " 0aFf\n", 2), (std::vector<uint8_t>{0x0a, 0xff}));
}

}  // namespace
}  // namespace velto::cipher
