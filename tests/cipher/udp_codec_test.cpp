#include "cipher/udp_codec.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velto::cipher
