// In-process NK handshakes between our own initiator and responder: turns, limits, rollback of
// failed messages, low-order keys and transport ciphers.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "noise/noise.h"
#include "support/noise_keys.h"

namespace velto::noise {
namespace {

using testing::Bytes;
using testing::KeyFromHex;

// Both sides mix these bytes into the handshake before the first message, so they have to be
// identical.
const std::vector<uint8_t> kPrologue = Bytes("velto prologue");

class NKPair : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server key comes first because both configs below read it.
    auto s = GenerateKeyPair();
    ASSERT_TRUE(s);
    server_ = *s;
    auto i = HandshakeState::New(InitiatorConfig());
    auto r = HandshakeState::New(ResponderConfig());
    ASSERT_TRUE(i && r);
    init_.emplace(std::move(*i));
    resp_.emplace(std::move(*r));
  }

  HandshakeConfig InitiatorConfig() const {
    HandshakeConfig c{.initiator = true, .prologue = kPrologue};
    // In NK the initiator knows the responder's static public key beforehand and has no static key
    // of its own.
    c.remote_static = server_.public_key;
    return c;
  }
  HandshakeConfig ResponderConfig() const {
    HandshakeConfig c{.initiator = false, .prologue = kPrologue};
    c.local_static = server_;
    return c;
  }

  // Message 1 through to the responder, and the responder's reply (not yet read).
  std::vector<uint8_t> Exchange(std::string_view hello = "hello", std::string_view accept = "ok") {
    std::vector<uint8_t> msg1, got, msg2;
    EXPECT_TRUE(init_->WriteMessage(Bytes(hello), msg1));
    EXPECT_TRUE(resp_->ReadMessage(msg1, got));
    EXPECT_EQ(got, Bytes(hello));
    EXPECT_TRUE(resp_->WriteMessage(Bytes(accept), msg2));
    return msg2;
  }

  // Both sides complete: same hash, and the transport ciphers carry messages both ways.
  void ExpectWorkingTransport() {
    ASSERT_TRUE(init_->Complete() && resp_->Complete());
    EXPECT_EQ(init_->HandshakeHash(), resp_->HandshakeHash());
    auto ti = init_->Split();
    auto tr = resp_->Split();
    ASSERT_TRUE(ti && tr);
    // Each direction has its own key, shared by one side's sender and the other's receiver. With a
    // single key both directions would use the same nonces, as each counts from zero.
    EXPECT_EQ(ti->receive.KeyBytes(), tr->send.KeyBytes());
    EXPECT_NE(ti->send.KeyBytes(), ti->receive.KeyBytes());
    // Several rounds show that the nonce counters of both ends advance in step.
    for (int round = 0; round < 3; ++round) {
      std::vector<uint8_t> wire, got;
      ASSERT_TRUE(ti->send.EncryptWithAd({}, Bytes("up"), wire));
      ASSERT_TRUE(tr->receive.DecryptWithAd({}, wire, got));
      EXPECT_EQ(got, Bytes("up"));
      wire.clear();
      got.clear();
      ASSERT_TRUE(tr->send.EncryptWithAd({}, Bytes("down"), wire));
      ASSERT_TRUE(ti->receive.DecryptWithAd({}, wire, got));
      EXPECT_EQ(got, Bytes("down"));
    }
  }

  // A failed read must change nothing the caller can see.
  void ExpectRefusedUnchanged(std::span<const uint8_t> reply, const Error& want) {
    // Snapshot taken before the read, to show that a refused message is not left mixed into the
    // hash.
    const Key h = init_->HandshakeHash();
    // Filled beforehand, so a partial write or a cleared buffer would show.
    std::vector<uint8_t> payload = Bytes("kept");
    auto st = init_->ReadMessage(reply, payload);
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), want)) << st.error().Message();
    EXPECT_EQ(payload, Bytes("kept"));
    EXPECT_EQ(init_->HandshakeHash(), h);
    EXPECT_FALSE(init_->Complete());
    // It is still the initiator's turn to read, which is what lets the genuine reply be accepted
    // later.
    EXPECT_FALSE(init_->WriteTurn());
    EXPECT_TRUE(errors::Is(ErrorOf(init_->Split()), ErrNotComplete));
  }

  KeyPair server_;
  // Empty until SetUp, because New can fail and its result has to be checked first.
  std::optional<HandshakeState> init_, resp_;
};

TEST_F(NKPair, CompletesWithPayloadsAndSizes) {
  std::vector<uint8_t> msg1, got;
  ASSERT_TRUE(init_->WriteMessage(Bytes("hello"), msg1));
  // A 32-byte ephemeral key, 5 bytes of hello and a 16-byte tag make 53.
  EXPECT_EQ(msg1.size(), 32u + 5 + 16);
  ASSERT_NE(init_->LocalEphemeral(), nullptr);
  // The ephemeral public key travels unencrypted at the front of the message.
  EXPECT_TRUE(
      std::equal(msg1.begin(), msg1.begin() + 32, init_->LocalEphemeral()->public_key.begin()));
  ASSERT_TRUE(resp_->ReadMessage(msg1, got));
  std::vector<uint8_t> msg2;
  ASSERT_TRUE(resp_->WriteMessage({}, msg2));
  EXPECT_EQ(msg2.size(), 32u + 16);
  got.clear();
  ASSERT_TRUE(init_->ReadMessage(msg2, got));
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(init_->ProtocolName(), "Noise_NK_25519_ChaChaPoly_SHA256");
  ExpectWorkingTransport();
}

// The property a caller relies on to ignore forged replies: each bad reply is refused and the
// genuine one still completes the same handshake.
TEST_F(NKPair, BadRepliesLeaveStateForGenuineReply) {
  // The reply is 50 bytes: the key in 0 to 31, the encrypted ok in 32 and 33, then the tag. The
  // cases below pick their offsets from this layout.
  const std::vector<uint8_t> genuine = Exchange();
  struct Case {
    const char* name;
    std::vector<uint8_t> reply;
    Error want;
  };
  auto flipped = [&](size_t at) {
    auto r = genuine;
    r[at] ^= 0x01;
    return r;
  };
  auto longer = genuine;
  longer.push_back(0);
  // The shortest possible reply is 32 + 16 = 48 bytes. One byte short is 49, so it is long enough
  // to be tried and fails authentication; the key alone is refused by its length.
  const std::vector<Case> cases = {
      {"ephemeral key byte", flipped(0), ErrAuthFailed},
      {"last ephemeral key byte", flipped(31), ErrAuthFailed},
      {"payload byte", flipped(32), ErrAuthFailed},
      {"tag byte", flipped(genuine.size() - 1), ErrAuthFailed},
      {"one byte short", {genuine.begin(), genuine.end() - 1}, ErrAuthFailed},
      {"one byte long", longer, ErrAuthFailed},
      {"key only", {genuine.begin(), genuine.begin() + 32}, ErrMessageTooShort},
      {"truncated key", {genuine.begin(), genuine.begin() + 31}, ErrMessageTooShort},
      {"empty", {}, ErrMessageTooShort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same initiator takes all the bad replies in turn, so a trace left by one of them would
    // break a later check or the genuine reply.
    ExpectRefusedUnchanged(c.reply, c.want);
  }
  std::vector<uint8_t> got;
  ASSERT_TRUE(init_->ReadMessage(genuine, got));
  EXPECT_EQ(got, Bytes("ok"));
  ExpectWorkingTransport();
}

// Public keys of small order: every X25519 result with them is zero.
const char* const kLowOrderPoints[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
    "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
};

TEST_F(NKPair, LowOrderEphemeralInReplyIsRefused) {
  const std::vector<uint8_t> genuine = Exchange();
  for (const char* point : kLowOrderPoints) {
    SCOPED_TRACE(point);
    Key e = KeyFromHex(point);
    std::vector<uint8_t> forged(e.begin(), e.end());
    // The rest of the genuine reply is kept. The error is ErrDHFailed and not ErrAuthFailed, so
    // the bad key exchange is noticed before the payload is tried.
    forged.insert(forged.end(), genuine.begin() + 32, genuine.end());
    ExpectRefusedUnchanged(forged, ErrDHFailed);
  }
  std::vector<uint8_t> got;
  ASSERT_TRUE(init_->ReadMessage(genuine, got));
  ExpectWorkingTransport();
}

TEST_F(NKPair, LowOrderEphemeralInFirstMessageIsRefused) {
  std::vector<uint8_t> msg1;
  ASSERT_TRUE(init_->WriteMessage(Bytes("hello"), msg1));
  for (const char* point : kLowOrderPoints) {
    SCOPED_TRACE(point);
    Key e = KeyFromHex(point);
    std::vector<uint8_t> forged(e.begin(), e.end());
    forged.insert(forged.end(), msg1.begin() + 32, msg1.end());
    std::vector<uint8_t> got;
    // The responder must also roll back: the genuine first message is read by this same object
    // after the loop.
    auto st = resp_->ReadMessage(forged, got);
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), ErrDHFailed));
  }
  std::vector<uint8_t> got, msg2;
  ASSERT_TRUE(resp_->ReadMessage(msg1, got));
  ASSERT_TRUE(resp_->WriteMessage({}, msg2));
  got.clear();
  ASSERT_TRUE(init_->ReadMessage(msg2, got));
  ExpectWorkingTransport();
}

TEST_F(NKPair, FirstMessageMustMatchKeyAndPrologue) {
  std::vector<uint8_t> msg1;
  ASSERT_TRUE(init_->WriteMessage(Bytes("hello"), msg1));

  auto other = GenerateKeyPair();
  ASSERT_TRUE(other);
  HandshakeConfig wrong_key = ResponderConfig();
  wrong_key.local_static = *other;
  HandshakeConfig wrong_prologue = ResponderConfig();
  wrong_prologue.prologue = Bytes("velto prologue!");
  // Each variant gets a fresh responder that differs in one input, either the static key or one
  // extra prologue byte. The payload of message 1 already depends on both, so it fails there.
  for (HandshakeConfig* c : {&wrong_key, &wrong_prologue}) {
    auto r = HandshakeState::New(std::move(*c));
    ASSERT_TRUE(r);
    std::vector<uint8_t> got;
    EXPECT_TRUE(errors::Is(ErrorOf(r->ReadMessage(msg1, got)), ErrAuthFailed));
  }
}

TEST_F(NKPair, TurnsMissingKeysAndSplitOnce) {
  std::vector<uint8_t> msg, got;
  // The initiator writes first and the responder reads first; calls out of turn leave the output
  // buffer alone.
  EXPECT_TRUE(errors::Is(ErrorOf(resp_->WriteMessage({}, msg)), ErrWrongTurn));
  EXPECT_TRUE(errors::Is(ErrorOf(init_->ReadMessage(msg, got)), ErrWrongTurn));
  EXPECT_TRUE(msg.empty());
  const std::vector<uint8_t> reply = Exchange();
  EXPECT_TRUE(errors::Is(ErrorOf(init_->WriteMessage({}, msg)), ErrWrongTurn));
  ASSERT_TRUE(init_->ReadMessage(reply, got));
  // After the last message there is no turn left, so a repeated reply is refused as well.
  EXPECT_TRUE(errors::Is(ErrorOf(init_->ReadMessage(reply, got)), ErrWrongTurn));
  EXPECT_TRUE(init_->Split());
  // A second Split would hand out the same keys with counters starting over, and so repeat nonces.
  EXPECT_TRUE(errors::Is(ErrorOf(init_->Split()), ErrAlreadySplit));

  // Missing keys are refused by New itself: an initiator needs remote_static, a responder
  // local_static.
  HandshakeConfig no_remote{.initiator = true};
  EXPECT_TRUE(errors::Is(ErrorOf(HandshakeState::New(std::move(no_remote))), ErrMissingKey));
  HandshakeConfig no_static{.initiator = false};
  EXPECT_TRUE(errors::Is(ErrorOf(HandshakeState::New(std::move(no_static))), ErrMissingKey));
}

TEST_F(NKPair, WipedEphemeralCannotFinish) {
  const std::vector<uint8_t> reply = Exchange();
  // Reading the reply needs the ephemeral private key for its key exchange, so a wiped state
  // reports a missing key and cannot complete.
  init_->WipeLocalEphemeral();
  EXPECT_EQ(init_->LocalEphemeral(), nullptr);
  std::vector<uint8_t> got;
  EXPECT_TRUE(errors::Is(ErrorOf(init_->ReadMessage(reply, got)), ErrMissingKey));
}

TEST_F(NKPair, MessageLengthLimit) {
  // The limit counts the whole message, so the 32-byte key and the 16-byte tag come off the
  // payload.
  const size_t max_payload = kMaxMessageLen - 32 - 16;
  std::vector<uint8_t> msg = Bytes("prefix");
  auto st = init_->WriteMessage(std::vector<uint8_t>(max_payload + 1), msg);
  EXPECT_TRUE(errors::Is(ErrorOf(st), ErrMessageTooLong));
  EXPECT_EQ(msg, Bytes("prefix"));
  std::vector<uint8_t> got;
  EXPECT_TRUE(errors::Is(ErrorOf(resp_->ReadMessage(std::vector<uint8_t>(kMaxMessageLen + 1), got)),
                         ErrMessageTooLong));

  msg.clear();
  // The refused write above did not use up the turn, so the same state can still send a message of
  // exactly the maximum length.
  ASSERT_TRUE(init_->WriteMessage(std::vector<uint8_t>(max_payload), msg));
  EXPECT_EQ(msg.size(), kMaxMessageLen);
  ASSERT_TRUE(resp_->ReadMessage(msg, got));
  EXPECT_EQ(got.size(), max_payload);
}

TEST_F(NKPair, RandomSourceFailureAndDeterministicEphemeral) {
  int calls = 0;
  HandshakeConfig c = InitiatorConfig();
  // Fails on the first call and then returns fixed bytes, which makes the ephemeral key
  // predictable.
  c.random = [&](std::span<uint8_t> out) -> Status {
    if (++calls == 1) return Fail(Error::New("no entropy"));
    std::fill(out.begin(), out.end(), 0x42);
    return {};
  };
  auto hs = HandshakeState::New(std::move(c));
  ASSERT_TRUE(hs);
  std::vector<uint8_t> msg;
  auto st = hs->WriteMessage(Bytes("x"), msg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no entropy");
  EXPECT_TRUE(msg.empty());
  EXPECT_EQ(hs->LocalEphemeral(), nullptr);
  // A failed write keeps no ephemeral key and does not pass the turn, so the caller can simply try
  // again.
  EXPECT_TRUE(hs->WriteTurn());

  ASSERT_TRUE(hs->WriteMessage(Bytes("x"), msg));
  Key priv;
  priv.fill(0x42);
  ASSERT_NE(hs->LocalEphemeral(), nullptr);
  EXPECT_EQ(hs->LocalEphemeral()->public_key, KeyPairFromPrivate(priv).public_key);
  std::vector<uint8_t> got;
  ASSERT_TRUE(resp_->ReadMessage(msg, got));
}

TEST(NoiseCipherState, NonceLimitAndFailedDecryptKeepsNonce) {
  Key k;
  k.fill(7);
  CipherState send, recv;
  send.InitializeKey(k);
  recv.InitializeKey(k);
  std::vector<uint8_t> wire, got;
  ASSERT_TRUE(send.EncryptWithAd(Bytes("ad"), Bytes("one"), wire));
  auto bad = wire;
  bad[0] ^= 0x80;
  EXPECT_TRUE(errors::Is(ErrorOf(recv.DecryptWithAd(Bytes("ad"), bad, got)), ErrAuthFailed));
  EXPECT_TRUE(errors::Is(ErrorOf(recv.DecryptWithAd(Bytes("da"), wire, got)), ErrAuthFailed));
  // Neither the changed ciphertext nor the wrong associated data moved the nonce. Had it advanced,
  // the genuine message sealed with nonce 0 could no longer be opened.
  EXPECT_EQ(recv.Nonce(), 0u);
  EXPECT_TRUE(got.empty());
  ASSERT_TRUE(recv.DecryptWithAd(Bytes("ad"), wire, got));
  EXPECT_EQ(got, Bytes("one"));
  EXPECT_EQ(recv.Nonce(), 1u);

  // The last usable nonce is UINT64_MAX - 1, since Noise reserves the maximum. After this message
  // the counter stands at the reserved value and encryption stops instead of wrapping to 0.
  send.SetNonce(UINT64_MAX - 1);
  ASSERT_TRUE(send.EncryptWithAd({}, Bytes("last"), wire));
  EXPECT_TRUE(errors::Is(ErrorOf(send.EncryptWithAd({}, Bytes("over"), wire)), ErrNonceExhausted));
  recv.SetNonce(UINT64_MAX);
  EXPECT_TRUE(errors::Is(ErrorOf(recv.DecryptWithAd({}, wire, got)), ErrNonceExhausted));
}

// Destroyed key holders leave no key bytes behind in their memory.
TEST(NoiseSecrets, WipedOnDestruction) {
  Key k;
  k.fill(0xA5);
  // Placement new puts the object in memory that outlives it, so the bytes can still be looked at
  // after the destructor has run.
  alignas(KeyPair) unsigned char kp_mem[sizeof(KeyPair)];
  auto* kp = new (kp_mem) KeyPair(KeyPairFromPrivate(k));
  // Taken as an offset while the object is alive, because its members may not be used afterwards.
  const size_t priv_at = reinterpret_cast<unsigned char*>(kp->private_key.data()) - kp_mem;
  kp->~KeyPair();
  EXPECT_EQ(std::memcmp(kp_mem + priv_at, Key{}.data(), kKeyLen), 0);

  alignas(CipherState) unsigned char cs_mem[sizeof(CipherState)];
  auto* cs = new (cs_mem) CipherState();
  cs->InitializeKey(k);
  // The subtraction works because KeyBytes refers to the key inside the object; with a copy it
  // would point elsewhere.
  const size_t key_at = reinterpret_cast<const unsigned char*>(cs->KeyBytes().data()) - cs_mem;
  cs->~CipherState();
  EXPECT_EQ(std::memcmp(cs_mem + key_at, Key{}.data(), kKeyLen), 0);
}

}  // namespace
}  // namespace velto::noise
