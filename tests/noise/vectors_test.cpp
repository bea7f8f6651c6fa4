// Replays the published cacophony vectors: fixed keys and ephemerals in, byte-exact messages and
// handshake hash out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "base/json.h"
#include "noise/noise.h"
#include "support/noise_keys.h"
#include "support/test_support.h"

namespace velto::noise {
namespace {

using testing::Hex;
using testing::KeyFromHex;
using testing::Unhex;

// Both strings are hex. The payload is decoded before use, while the ciphertext is compared as
// text with the output of Hex, so its letter case has to match. kFields ties each JSON key to the
// member it fills.
struct VectorMessage {
  std::string payload;
  std::string ciphertext;
  static constexpr auto kFields = std::tuple{json::Field{"payload", &VectorMessage::payload},
                                             json::Field{"ciphertext", &VectorMessage::ciphertext}};
};

// Every field a cacophony vector may carry for the patterns we speak (IKpsk2 included, for the
// WireGuard handshake).
struct Vector {
  // Replay finds a vector by this name and derives both the pattern and the hash from it.
  std::string protocol_name;
  std::string init_prologue;
  // Empty when the pattern gives the initiator no static key, as in NK.
  std::string init_static;
  std::string init_ephemeral;
  std::string init_remote_static;
  std::vector<std::string> init_psks;
  std::string resp_prologue;
  std::string resp_static;
  std::string resp_ephemeral;
  std::string resp_remote_static;
  std::vector<std::string> resp_psks;
  // Both sides must arrive at this value once the handshake is complete.
  std::string handshake_hash;
  // Handshake messages come first and transport messages follow in the same list. The senders
  // alternate throughout, beginning with the initiator.
  std::vector<VectorMessage> messages;
  static constexpr auto kFields =
      std::tuple{json::Field{"protocol_name", &Vector::protocol_name},
                 json::Field{"init_prologue", &Vector::init_prologue},
                 json::Field{"init_static", &Vector::init_static},
                 json::Field{"init_ephemeral", &Vector::init_ephemeral},
                 json::Field{"init_remote_static", &Vector::init_remote_static},
                 json::Field{"init_psks", &Vector::init_psks},
                 json::Field{"resp_prologue", &Vector::resp_prologue},
                 json::Field{"resp_static", &Vector::resp_static},
                 json::Field{"resp_ephemeral", &Vector::resp_ephemeral},
                 json::Field{"resp_remote_static", &Vector::resp_remote_static},
                 json::Field{"resp_psks", &Vector::resp_psks},
                 json::Field{"handshake_hash", &Vector::handshake_hash},
                 json::Field{"messages", &Vector::messages}};
};

struct VectorFile {
  std::vector<Vector> vectors;
  static constexpr auto kFields = std::tuple{json::Field{"vectors", &VectorFile::vectors}};
};

// The file is parsed once, on the first call, and the static vector lives until the program ends,
// so tests may keep pointers into it. A parse error is reported in whichever test calls first;
// later ones notice it only through missing vectors.
const std::vector<Vector>& Vectors() {
  static const std::vector<Vector> vectors = [] {
    VectorFile file;
    auto text = velto::testing::ReadFile(velto::testing::SourceDir() /
                                         "tests/noise/testdata/cacophony-subset.json");
    auto st = json::Unmarshal(text, file);
    // EXPECT is needed because ASSERT returns without a value, which a lambda returning a vector
    // does not allow. The error text is evaluated only on failure.
    EXPECT_TRUE(st) << st.error().Message();
    return file.vectors;
  }();
  return vectors;
}

TEST(NoiseVectors, LoaderReadsEveryVector) {
  const auto& vs = Vectors();
  ASSERT_EQ(vs.size(), 3u);
  // The IKpsk2 vector is kept for the WireGuard handshake: its extra fields must come through.
  const Vector* ikpsk2 = nullptr;
  for (const auto& v : vs) {
    if (v.protocol_name == "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s") ikpsk2 = &v;
  }
  ASSERT_NE(ikpsk2, nullptr);
  // 64 hex digits are one 32-byte key.
  EXPECT_EQ(ikpsk2->init_static.size(), 64u);
  EXPECT_EQ(ikpsk2->init_psks.size(), 1u);
  EXPECT_EQ(ikpsk2->resp_psks.size(), 1u);
  // Two handshake messages and four transport messages.
  EXPECT_EQ(ikpsk2->messages.size(), 6u);
}

class NoiseVectorTest : public ::testing::TestWithParam<std::string> {};

TEST_P(NoiseVectorTest, Replay) {
  const Vector* found = nullptr;
  for (const auto& v : Vectors()) {
    if (v.protocol_name == GetParam()) found = &v;
  }
  ASSERT_NE(found, nullptr) << GetParam();
  const Vector& v = *found;
  // A name without "_IKpsk2_" is taken as NK, and one that does not end in "_SHA256" as BLAKE2s. A
  // new vector of another kind would be set up wrongly here, and the ProtocolName comparison below
  // would show it.
  const HandshakePattern* pattern =
      v.protocol_name.find("_IKpsk2_") != std::string::npos ? &PatternIKpsk2() : &PatternNK();
  const HashKind hash =
      v.protocol_name.ends_with("_SHA256") ? HashKind::kSHA256 : HashKind::kBLAKE2s;

  HandshakeConfig ic{.pattern = pattern, .hash = hash, .initiator = true};
  ic.prologue = Unhex(v.init_prologue);
  // Decoding is skipped for an empty field, since an NK initiator has no key to load.
  if (!v.init_static.empty()) ic.local_static = KeyPairFromPrivate(KeyFromHex(v.init_static));
  // Ephemeral keys are normally random; fixing them on both sides is what makes the messages
  // reproducible byte for byte.
  ic.local_ephemeral = KeyPairFromPrivate(KeyFromHex(v.init_ephemeral));
  ic.remote_static = KeyFromHex(v.init_remote_static);
  for (const auto& psk : v.init_psks) ic.psks.push_back(KeyFromHex(psk));
  HandshakeConfig rc{.pattern = pattern, .hash = hash, .initiator = false};
  rc.prologue = Unhex(v.resp_prologue);
  // The responder gets no remote static key, even for IKpsk2, where it learns the initiator's from
  // the first message.
  rc.local_static = KeyPairFromPrivate(KeyFromHex(v.resp_static));
  rc.local_ephemeral = KeyPairFromPrivate(KeyFromHex(v.resp_ephemeral));
  for (const auto& psk : v.resp_psks) rc.psks.push_back(KeyFromHex(psk));
  auto init = HandshakeState::New(std::move(ic));
  auto resp = HandshakeState::New(std::move(rc));
  ASSERT_TRUE(init && resp);
  EXPECT_EQ(init->ProtocolName(), v.protocol_name);

  // These double as the phase marker: while ti is empty the loop exchanges handshake messages, and
  // once it is set the rest go through the transport ciphers.
  std::optional<TransportCiphers> ti, tr;
  for (size_t i = 0; i < v.messages.size(); ++i) {
    SCOPED_TRACE(i);
    // Even indexes belong to the initiator. After a two-message handshake, index 2 is the first
    // transport message and is the initiator's turn again.
    const bool from_initiator = i % 2 == 0;
    const auto payload = Unhex(v.messages[i].payload);
    std::vector<uint8_t> wire, got;
    if (!ti) {
      HandshakeState& writer = from_initiator ? *init : *resp;
      HandshakeState& reader = from_initiator ? *resp : *init;
      ASSERT_TRUE(writer.WriteMessage(payload, wire));
      ASSERT_TRUE(reader.ReadMessage(wire, got));
      // Both patterns finish with the second message, at index 1. Both sides are split in that
      // same pass, so the next message already finds its two ciphers.
      if (init->Complete()) {
        ASSERT_TRUE(resp->Complete());
        EXPECT_EQ(Hex(init->HandshakeHash()), v.handshake_hash);
        EXPECT_EQ(Hex(resp->HandshakeHash()), v.handshake_hash);
        ti = *init->Split();
        tr = *resp->Split();
      }
    } else {
      // What one side encrypts with send, the other decrypts with receive; the two directions have
      // separate keys and counters.
      TransportCiphers& writer = from_initiator ? *ti : *tr;
      TransportCiphers& reader = from_initiator ? *tr : *ti;
      ASSERT_TRUE(writer.send.EncryptWithAd({}, payload, wire));
      ASSERT_TRUE(reader.receive.DecryptWithAd({}, wire, got));
    }
    // This check covers both phases, so an error that the two sides share, and that would survive
    // the round trip, still shows up against the published bytes.
    EXPECT_EQ(Hex(wire), v.messages[i].ciphertext);
    EXPECT_EQ(got, payload);
  }
  // A vector too short to complete the handshake would otherwise pass without its hash being
  // compared.
  EXPECT_TRUE(ti.has_value());
}

INSTANTIATE_TEST_SUITE_P(Cacophony, NoiseVectorTest,
                         ::testing::Values("Noise_NK_25519_ChaChaPoly_SHA256",
                                           "Noise_NK_25519_ChaChaPoly_BLAKE2s",
                                           "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"),
                         [](const auto& info) {
                           // gtest allows only letters, digits and underscores in these names.
                           // "Noise_NK_25519_ChaChaPoly_SHA256" loses its first six characters and
                           // then its underscores, giving "NK25519ChaChaPolySHA256".
                           std::string name = info.param.substr(6);  // after "Noise_"
                           std::erase_if(name, [](char c) { return !std::isalnum(c); });
                           return name;
                         });

}  // namespace
}  // namespace velto::noise
