#include "cipher/udp_codec.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "cipher/aead.h"
#include "cipher/kdf.h"
#include "hex.h"

namespace velto::cipher {
namespace {

using testing::Text;

TEST(UDPPacketCodec, SealsAndOpensSelfContainedPackets) {
  Bytes key(32, 0x42);
  struct Case {
    std::string method;
    size_t packet_len;  // for a 10-byte plaintext
  };
  for (const Case& c : std::vector<Case>{
           {"chacha20-ietf-poly1305", 58}, {"aes-128-gcm", 42}, {"xchacha20-ietf-poly1305", 58}}) {
    Result<UDPPacketCodec> codec = UDPPacketCodec::New(c.method, key);
    ASSERT_TRUE(codec) << c.method;
    Result<Bytes> a = codec->Encrypt(Text("0123456789"));
    Result<Bytes> b = codec->Encrypt(Text("0123456789"));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), c.packet_len);
    EXPECT_NE(*a, *b) << "fresh salt per packet";
    EXPECT_EQ(*codec->Decrypt(*a), Text("0123456789"));
    EXPECT_EQ(*codec->Decrypt(*b), Text("0123456789"));

    Bytes ab = Text("ab"), cd = Text("cd");
    std::span<const uint8_t> parts[] = {ab, {}, cd};
    EXPECT_EQ(*codec->Decrypt(*codec->EncryptParts(parts)), Text("abcd"));
    Result<Bytes> empty = codec->Encrypt({});
    EXPECT_EQ(empty->size(), static_cast<size_t>(codec->spec().KeySize) + 16);
    EXPECT_TRUE(codec->Decrypt(*empty)->empty());

    size_t ks = codec->spec().KeySize;
    EXPECT_TRUE(errors::Is(codec->Decrypt(Bytes(ks)).error(), ErrUDPPacketTooShort));
    for (size_t n : {ks + 1, ks + 15}) {
      EXPECT_TRUE(errors::Is(codec->Decrypt(Bytes(n)).error(), ErrOpen));
    }
    UDPPacketCodec other = *UDPPacketCodec::New(c.method, Bytes(32, 0x43));
    EXPECT_TRUE(errors::Is(other.Decrypt(*a).error(), ErrOpen));
  }
  EXPECT_EQ(UDPPacketCodec::New("aes-128-gcm", Bytes(15)).error().Message(),
            "session key too short: got=15 want>=16");
  EXPECT_EQ(UDPPacketCodec().Encrypt(Text("x")).error().Message(), "udp codec is not initialized");
  EXPECT_EQ(UDPPacketCodec().Decrypt(Bytes(100)).error().Message(), "udp codec is not initialized");
}

// The datagram path derives its sub-keys without allocating; they are the sub-keys of the
// general HKDF, for every key size and for salts of every length the methods use.
TEST(UDPPacketCodec, SubkeyIntoMatchesHKDF) {
  for (std::string m : {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
    MethodSpec spec = *ResolveMethod(m);
    Bytes key(size_t(spec.KeySize), 0x5a);
    for (uint8_t seed : {0, 1, 0xff}) {
      Bytes salt(size_t(spec.KeySize), seed);
      Bytes want = *DeriveSubkey(spec, salt, key);
      uint8_t got[32];
      ASSERT_TRUE(DeriveSubkeyInto(spec, salt, key, got)) << m;
      EXPECT_EQ(Bytes(got, got + spec.KeySize), want) << m << " salt " << int(seed);
    }
  }
  MethodSpec spec = *ResolveMethod("aes-256-gcm");
  uint8_t small[16];
  EXPECT_FALSE(DeriveSubkeyInto(spec, Bytes(32), Bytes(32), small)) << "short output";
}

// In place and into a caller's buffer, the same packets as the vector forms.
TEST(UDPPacketCodec, SealsIntoAndOpensInPlace) {
  for (std::string m :
       {"chacha20-ietf-poly1305", "aes-128-gcm", "aes-256-gcm", "xchacha20-ietf-poly1305"}) {
    UDPPacketCodec codec = *UDPPacketCodec::New(m, Bytes(32, 0x42));
    const size_t ks = size_t(codec.spec().KeySize);
    Bytes ab = Text("ab"), big(1400, 'y');
    std::span<const uint8_t> parts[] = {ab, big};
    Bytes out(codec.SealedSize(2 + 1400));
    EXPECT_FALSE(codec.SealPartsInto(parts, std::span(out).first(out.size() - 1))) << m;
    Result<size_t> n = codec.SealPartsInto(parts, out);
    ASSERT_TRUE(n) << m;
    EXPECT_EQ(*n, out.size());
    Bytes joined = Text("ab");
    joined.insert(joined.end(), big.begin(), big.end());
    EXPECT_EQ(*codec.Decrypt(out), joined) << m;
    Result<size_t> plain = codec.OpenInPlace(out);
    ASSERT_TRUE(plain) << m;
    EXPECT_EQ(Bytes(out.begin() + ks, out.begin() + ks + *plain), joined) << m;
    Bytes forged = *codec.Encrypt(joined);
    forged.back() ^= 1;
    EXPECT_TRUE(errors::Is(codec.OpenInPlace(forged).error(), ErrOpen)) << m;
  }
}

// Salts come from a block kept per thread: each draw is new, and a forked child does not hand out
// the bytes its parent hands out next (the same salt under the same session key reuses the
// datagram's key and nonce).
TEST(RandomSaltBytes, NeverRepeatsAcrossDrawsBlocksOrAFork) {
  std::set<Bytes> seen;
  for (int i = 0; i < 100; ++i) {  // more than three blocks of 32-byte salts
    Bytes s(32);
    ASSERT_TRUE(RandomSaltBytes(s));
    EXPECT_TRUE(seen.insert(s).second) << "draw " << i;
  }
  Bytes big(4096);  // larger than a block: straight from the source
  ASSERT_TRUE(RandomSaltBytes(big));
  EXPECT_NE(big, Bytes(4096));

  Bytes primed(32);  // the parent's block now holds the bytes of its next draws
  ASSERT_TRUE(RandomSaltBytes(primed));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    uint8_t s[32] = {};
    const bool ok = static_cast<bool>(RandomSaltBytes(s));
    const bool sent = write(fds[1], s, sizeof s) == static_cast<ssize_t>(sizeof s);
    _exit(ok && sent ? 0 : 1);
  }
  close(fds[1]);
  Bytes mine(32);
  ASSERT_TRUE(RandomSaltBytes(mine));
  Bytes child(32);
  size_t got = 0;
  while (got < child.size()) {
    const ssize_t n = read(fds[0], child.data() + got, child.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, child.size());
  EXPECT_NE(child, mine);
}

}  // namespace
}  // namespace velto::cipher
