/*
 * Checks the client end of an encrypted stream against a hand-built peer whose chunks can carry
 * header words, padding and sizes chosen by the test. Server holds both key pairs: Client() makes
 * a fresh client stream from them, while Start() derives the peer's session keys and must run
 * before Chunk() or any use of server_rx. Replies are built as the salt from Start() followed by
 * chunks in sealing order, fed to DecryptFrames whole, split or damaged, and compared as the
 * frames that come out. The sending direction is checked by size arithmetic and by opening the
 * client's bytes with server_rx.
 */
#include "cipher/tunnel_aead.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "cipher/kdf.h"
#include "cipher/kx.h"
#include "hex.h"

namespace velto::cipher {
namespace {

using testing::Text;

// The node's half of one stream, built on libsodium's server-side crypto_kx, for cases the node
// never produces on its own (chosen padding codes, oversized lengths).
struct Server {
  explicit Server(std::string method = "chacha20-ietf-poly1305") : spec(*ResolveMethod(method)) {
    kp = *GenerateX25519KeyPair();
    client = *GenerateX25519KeyPair();
  }
  // Each call starts a new stream over the same key pairs, so one prepared wire can be fed to
  // several clients, each beginning at the preface.
  std::unique_ptr<ClientTunnelAEAD> Client() {
    auto c = ClientTunnelAEAD::New(spec.Name, client.public_key, client.secret_key, kp.public_key);
    EXPECT_TRUE(c);
    (*c)->SetControlChunkEnabled(true);
    return std::move(*c);
  }
  // Preface and sealer for the reply direction.
  Bytes Start() {
    uint8_t rx[32], tx[32];
    EXPECT_EQ(crypto_kx_server_session_keys(rx, tx, kp.public_key.data(), kp.secret_key.data(),
                                            client.public_key.data()),
              0);
    // The server's receive key equals the client's transmit key, so this copy opens what the
    // client seals; tx keys the sealer for replies.
    server_rx.assign(rx, rx + 32);
    Bytes salt(spec.KeySize, 0x77);
    sealer = std::move(*ChunkSealer::Make(spec, Bytes(tx, tx + 32), salt));
    return salt;
  }
  // One chunk with a chosen header word and padding.
  Bytes Chunk(uint16_t word, Bytes payload, size_t padding, uint16_t len_field = 0xFFFF) {
    // 0xFFFF stands for "use the payload's real size", so that value itself cannot be requested as
    // a length.
    uint16_t l = len_field == 0xFFFF ? static_cast<uint16_t>(payload.size()) : len_field;
    Bytes h = {static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word),
               static_cast<uint8_t>(l >> 8), static_cast<uint8_t>(l)};
    Bytes out(20 + padding + payload.size() + 16, 0xEE);
    // Header and payload are two records sealed in the order the receiver opens them. The padding
    // between them goes through neither call and stays 0xEE, outside both tags.
    EXPECT_TRUE(sealer->SealRecord(h, out.data()));
    EXPECT_TRUE(sealer->SealRecord(payload, out.data() + 20 + padding));
    return out;
  }
  MethodSpec spec;
  X25519KeyPair kp, client;
  Bytes server_rx;
  std::unique_ptr<ChunkSealer> sealer;
};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Data frames get -1 in place of a control code, which keeps an empty control frame distinct from
// data when compared.
std::vector<std::pair<int, std::string>> Frames(const std::vector<AEADFrame>& fs) {
  std::vector<std::pair<int, std::string>> out;
  for (const AEADFrame& f : fs) {
    auto p = f.Payload();
    out.emplace_back(f.Control ? f.ControlCode : -1, std::string(p.begin(), p.end()));
  }
  return out;
}

TEST(ClientTunnelAEAD, SealedLayout) {
  Server s;
  auto c = s.Client();
  Result<bytepool::Buffer> first = c->Encrypt(Text("x"));
  ASSERT_TRUE(first);
  // Public key 32, salt 32, sealed header 20 and one byte with its tag 17 make 101; whatever
  // exceeds that is padding. Were the output shorter, the unsigned subtraction would wrap and fail
  // the upper bound.
  size_t pad = first->size() - (32 + 32 + 20 + 17);
  EXPECT_GE(pad, 1u);
  EXPECT_LE(pad, 32u);
  EXPECT_TRUE(std::equal(s.client.public_key.begin(), s.client.public_key.end(), first->data()));
  size_t second = c->Encrypt(Text("x"))->size();
  EXPECT_GE(second, 20u + 1 + 17) << "no second preface";
  EXPECT_LE(second, 20u + 32 + 17);
  Result<bytepool::Buffer> big = c->Encrypt(Bytes(16384, 'a'));
  ASSERT_TRUE(big);
  size_t last_pad = big->size() - (20 + 16383 + 16) - (20 + 1 + 16);
  EXPECT_GE(last_pad, 1u) << "a 16383-byte piece carries no padding, the 1-byte piece does";
  EXPECT_LE(last_pad, 32u);
  EXPECT_TRUE(c->Encrypt({})->empty());

  // An empty control chunk is 20 bytes of header plus a bare 16-byte tag, without padding. Control
  // payloads are refused above the limit rather than split as data is.
  EXPECT_EQ(c->EncryptControl(1, {})->size(), 36u);
  EXPECT_EQ(c->EncryptControl(1, Bytes(16384)).error().Message(),
            "invalid control payload length 16384");

  // What the client sealed opens on the node's side: the pieces arrive whole and in order.
  auto c2 = s.Client();
  Bytes wire;
  for (Bytes p : {Bytes(16384, 'a'), Text("tail")}) {
    auto b = c2->Encrypt(p);
    wire.insert(wire.end(), b->data(), b->data() + b->size());
  }
  s.Start();
  // Bytes 0 to 31 of the wire are the client's public key and 32 to 63 its salt, so chunks begin
  // at 64. Start() ran just for server_rx here.
  auto opener = ChunkOpener::Make(s.spec, s.server_rx, std::span(wire).subspan(32, 32), false);
  std::vector<AEADFrame> fs;
  ASSERT_TRUE((*opener)->Feed(std::span(wire).subspan(64), &fs));
  ASSERT_EQ(fs.size(), 3u);
  EXPECT_EQ(fs[0].Payload().size(), 16383u);
  EXPECT_EQ(fs[1].Payload().size(), 1u);
  EXPECT_EQ(Frames(fs)[2].second, "tail");
}

// The key exchange yields 32-byte session keys while these methods want 16 and 24. Construction
// still succeeds; the mismatch surfaces at the first Encrypt.
TEST(ClientTunnelAEAD, SmallSessionKeyMethodsCannotSend) {
  for (std::string m : {"aes-128-gcm", "aes-192-gcm"}) {
    Server s(m);
    auto c = s.Client();
    Result<bytepool::Buffer> r = c->Encrypt(Text("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "session key length mismatch: got=32 want=" + std::to_string(s.spec.KeySize));
  }
  Server s;
  Bytes k(32);
  EXPECT_EQ(ClientTunnelAEAD::New("", Bytes(31), k, k).error().Message(),
            "invalid client public key length 31");
  EXPECT_EQ(ClientTunnelAEAD::New("", k, Bytes(1), k).error().Message(),
            "invalid client secret key length 1");
  EXPECT_EQ(ClientTunnelAEAD::New("", k, k, Bytes(0)).error().Message(),
            "invalid server public key length 0");
  EXPECT_EQ(ClientTunnelAEAD::New("rc4", k, k, k).error().Message(),
            "unsupported AEAD method \"rc4\"");
}

TEST(ClientTunnelAEAD, ReceivesChunksInAnySplit) {
  Server s;
  Bytes salt = s.Start();
  Bytes wire = Cat({salt, s.Chunk(512, Text("five-twelve"), 512),  // code 512: 512 padding bytes
                    s.Chunk(513, Text("no-pad"), 0),               // code 513: none
                    s.Chunk(7, {}, 7),                             // empty data: no frame
                    s.Chunk(0x8000 | 6 << 8, {}, 0),               // empty control: a frame
                    s.Chunk(0x8000 | 9 << 8 | 3, Text("ctl"), 3),  // control with padding
                    s.Chunk(30000, Bytes(300, 'z'), 0)});
  std::vector<std::pair<int, std::string>> want = {
      {-1, "five-twelve"}, {-1, "no-pad"}, {6, ""}, {9, "ctl"}, {-1, std::string(300, 'z')}};

  auto whole = s.Client();
  EXPECT_EQ(Frames(*whole->DecryptFrames(wire)), want);

  auto bytewise = s.Client();
  std::vector<AEADFrame> got;
  size_t need_more = 0;
  for (uint8_t b : wire) {
    Status st = bytewise->DecryptFrames(std::span(&b, 1), &got);
    if (!st) {
      ASSERT_TRUE(errors::Is(st.error(), ErrAEADNeedMoreData)) << st.error().Message();
      ++need_more;
    }
  }
  EXPECT_EQ(Frames(got), want);
  // Only the five calls that complete a frame succeed. Every other byte asks for more, including
  // the last byte of the empty data chunk, which yields no frame.
  EXPECT_EQ(need_more, wire.size() - want.size());
  EXPECT_EQ(bytewise->BufferedCiphertextLen(), 0u);

  // The preface alone asks for more; bytes after it in the same call are decrypted.
  auto split = s.Client();
  Status st = split->DecryptFrames(std::span(wire).first(salt.size()), &got);
  EXPECT_TRUE(errors::Is(st.error(), ErrAEADNeedMoreData));
  EXPECT_EQ(split->BufferedCiphertextLen(), 0u);
  std::span<const uint8_t> rest = std::span(wire).subspan(salt.size());
  // Frames are appended to the vector, and it still holds those of the bytewise pass.
  got.clear();
  ASSERT_FALSE(split->DecryptFrames(rest.first(10), &got));
  EXPECT_EQ(split->BufferedCiphertextLen(), 10u);
  ASSERT_FALSE(split->DecryptFrames(rest.subspan(10, 15), &got));
  EXPECT_EQ(split->BufferedCiphertextLen(), 20u) << "header consumed, skipping padding";
  ASSERT_TRUE(split->DecryptFrames(rest.subspan(25), &got));
  EXPECT_EQ(Frames(got), want);
}

TEST(ClientTunnelAEAD, RejectsWhatTheStreamMustNotAccept) {
  Server s;
  Bytes salt = s.Start();
  Bytes control = Cat({salt, s.Chunk(0x8000 | 1 << 8, {}, 0)});
  auto c = s.Client();
  c->SetControlChunkEnabled(false);
  EXPECT_TRUE(errors::Is(c->DecryptFrames(control).error(), ErrAEADControlChunkUnsupported));

  Server s2;
  Bytes salt2 = s2.Start();
  Bytes oversized = Cat({salt2, s2.Chunk(600, Bytes(16384), 0)});
  EXPECT_EQ(s2.Client()->DecryptFrames(oversized).error().Message(),
            "invalid chunk payload length 16384");

  // A failing call yields no frames, even those it completed before the fault.
  Server s3;
  Bytes salt3 = s3.Start();
  Bytes good_then_bad = Cat({salt3, s3.Chunk(600, Text("ok"), 0), s3.Chunk(600, Text("no"), 0)});
  // The last byte belongs to the second payload's tag, so the first chunk opens before the
  // failure.
  good_then_bad.back() ^= 0x80;
  std::vector<AEADFrame> out;
  auto c3 = s3.Client();
  Status st = c3->DecryptFrames(good_then_bad, &out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrOpen));
  EXPECT_TRUE(out.empty());
}

TEST(ClientTunnelAEAD, FlippedBitFailsExceptInPadding) {
  Server s;
  Bytes salt = s.Start();
  Bytes wire = Cat({salt, s.Chunk(5, Text("hello"), 5)});
  // With a 32-byte salt the header ends at offset 52 and the padding covers 52 to 56. A changed
  // salt fails too, because the derived key no longer matches. Each offset needs a new client, as
  // a stream moves on with what it reads.
  for (size_t i = 0; i < wire.size(); ++i) {
    Bytes bad = wire;
    bad[i] ^= 0x04;
    Result<std::vector<AEADFrame>> r = s.Client()->DecryptFrames(bad);
    bool in_padding = i >= salt.size() + 20 && i < salt.size() + 25;
    EXPECT_EQ(r.has_value(), in_padding) << "offset " << i;
  }
}

TEST(ClientTunnelAEAD, EphemeralSwitchHappensOnce) {
  Server s;
  auto c = s.Client();
  c->EnablePeerEphemeralOnce();
  EXPECT_FALSE(c->SwitchClientTXToEphemeral());
  X25519KeyPair eph = *GenerateX25519KeyPair();
  // The peer's preface is now a 32-byte public key and a 32-byte salt. Cutting at 40 delivers the
  // whole key but 8 salt bytes, and the acknowledgement stays empty until all 64 have arrived.
  Bytes preface = Cat({eph.public_key, Bytes(32, 0x11)});
  EXPECT_TRUE(
      errors::Is(c->DecryptFrames(std::span(preface).first(40)).error(), ErrAEADNeedMoreData));
  EXPECT_TRUE(c->TakeClientEphemeralACKPayload().empty());
  EXPECT_TRUE(
      errors::Is(c->DecryptFrames(std::span(preface).subspan(40)).error(), ErrAEADNeedMoreData));
  EXPECT_EQ(c->TakeClientEphemeralACKPayload().size(), 32u);
  EXPECT_TRUE(c->TakeClientEphemeralACKPayload().empty());
  EXPECT_TRUE(c->SwitchClientTXToEphemeral());
  EXPECT_FALSE(c->SwitchClientTXToEphemeral());
}

}  // namespace
}  // namespace velto::cipher
