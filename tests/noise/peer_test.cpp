// Our NK and IKpsk2 against an independent implementation (python3-dissononce), in both roles, over
// a loopback TCP connection with 2-byte length-prefixed messages.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "noise/noise.h"
#include "support/child_process.h"
#include "support/loopback.h"
#include "support/noise_keys.h"
#include "support/test_support.h"

namespace velto::noise {
namespace {

using testing::Bytes;
using testing::Hex;

// Noise messages behind a two-byte length over a blocking loopback connection, whose time-outs
// make a silent peer fail the test instead of hanging it.
class Conn {
 public:
  explicit Conn(int port) : conn_(port) {}
  bool ok() const { return conn_.ok(); }
  void Close() { conn_.Close(); }

  // The length goes out high byte first, and the casts keep only the low 16 bits, so a message has
  // to stay below 65536 bytes. The 5000-byte text with its 16-byte tag is 5016 bytes, or 0x1398,
  // and is preceded by 0x13 0x98.
  bool Write(std::span<const uint8_t> msg) {
    std::vector<uint8_t> frame = {static_cast<uint8_t>(msg.size() >> 8),
                                  static_cast<uint8_t>(msg.size())};
    frame.insert(frame.end(), msg.begin(), msg.end());
    return conn_.Write(frame);
  }
  // Failures are recorded with ADD_FAILURE, which does not stop the test, and yield an empty
  // vector. A zero-length message would look the same, so callers rely on the decryption or the
  // size check that follows to end the step.
  std::vector<uint8_t> Read() {
    std::optional<std::vector<uint8_t>> head = conn_.ReadExact(2);
    if (!head) {
      ADD_FAILURE() << "peer closed or timed out";
      return {};
    }
    // The cast widens the high byte before the shift, and << binds tighter than |, so 0x13 and
    // 0x98 give 0x1300 | 0x98 = 5016.
    std::optional<std::vector<uint8_t>> msg = conn_.ReadExact(size_t((*head)[0]) << 8 | (*head)[1]);
    if (!msg) {
      ADD_FAILURE() << "peer closed mid-message";
      return {};
    }
    return *msg;
  }

 private:
  velto::testing::LoopbackConn conn_;
};

// The role is that of the Python peer; our side takes the opposite one. Cases that leave out
// ikpsk2 run NK.
struct PeerCase {
  HashKind hash;
  bool peer_is_responder;
  bool ikpsk2 = false;
};

// gtest builds a new fixture for every parameter, so each case has its own port file, peer process
// and connection.
class NoisePeerTest : public ::testing::TestWithParam<PeerCase> {
 protected:
  // Starts the peer and returns its port.
  int StartPeer(const std::vector<std::string>& extra) {
    // The prologue is mixed into the handshake hash on both sides without being sent. If the peer
    // were given other bytes, the first authenticated message would fail to decrypt.
    std::vector<std::string> argv = {
        "/usr/bin/python3",
        (velto::testing::SourceDir() / "tests/noise/testdata/noise_peer.py").string(),
        "--hash",
        std::string(HashName(GetParam().hash)),
        "--pattern",
        GetParam().ikpsk2 ? "IKpsk2" : "NK",
        "--prologue",
        Hex(kPrologue),
        "--port-file",
        (dir_ / "port").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The pid is stored before the wait, so TearDown can still find the child if the port file
    // does not appear.
    pid_ = velto::testing::Spawn(argv);
    EXPECT_TRUE(velto::testing::WaitForPath(dir_ / "port"));
    // stoi throws on text without a number, so the file has to hold the port by the time its path
    // is visible.
    return std::stoi(velto::testing::ReadFile(dir_ / "port"));
  }

  // After the handshake: the peer's hash arrives first, then every message comes back echoed.
  void ExpectTransport(Conn& conn, HandshakeState& hs) {
    // Transport nonces are counters that are not sent, so messages must be decrypted in the order
    // the peer encrypted them. That is why its hash message is read before the first echo.
    auto t = hs.Split();
    ASSERT_TRUE(t);
    std::vector<uint8_t> peer_hash;
    ASSERT_TRUE(t->receive.DecryptWithAd({}, conn.Read(), peer_hash));
    EXPECT_EQ(Hex(peer_hash), Hex(hs.HandshakeHash()));
    // The empty text travels as a bare 16-byte tag, and the long one needs both length bytes.
    // "last" then shows that the counters are still in step after these two extremes.
    for (const std::string& text :
         std::vector<std::string>{"first", "", std::string(5000, 'x'), "last"}) {
      std::vector<uint8_t> wire, got;
      ASSERT_TRUE(t->send.EncryptWithAd({}, Bytes(text), wire));
      ASSERT_TRUE(conn.Write(wire));
      ASSERT_TRUE(t->receive.DecryptWithAd({}, conn.Read(), got));
      EXPECT_EQ(got, Bytes("echo:" + text));
    }
  }

  void ExpectPeerExitsCleanly(Conn& conn) {
    conn.Close();
    EXPECT_EQ(velto::testing::WaitExit(pid_), 0);
    // Clearing the pid keeps TearDown from waiting again for a process that has already been
    // collected.
    pid_ = -1;
  }

  void TearDown() override {
    // The pid is still positive here only if the test left before ExpectPeerExitsCleanly, for
    // example through a failed ASSERT.
    if (pid_ > 0) velto::testing::WaitExit(pid_, std::chrono::milliseconds(1));
  }

  const std::vector<uint8_t> kPrologue = Bytes("velto peer test");
  velto::testing::TempDir dir_;
  pid_t pid_ = -1;
};

TEST_P(NoisePeerTest, Handshake) {
  const bool ik = GetParam().ikpsk2;
  const HandshakePattern* pattern = ik ? &PatternIKpsk2() : &PatternNK();
  // NK uses only the server pair. The client pair and the psk are generated in every case but
  // reach the configuration and the peer's arguments only for IKpsk2.
  auto server = GenerateKeyPair();
  auto client = GenerateKeyPair();
  auto psk = GenerateKeyPair();  // 32 random bytes
  ASSERT_TRUE(server && client && psk);
  // IK: the initiator has a static key of its own and both sides share the psk.
  std::vector<std::string> ik_args;
  if (ik) ik_args = {"--psk", Hex(psk->private_key)};
  if (GetParam().peer_is_responder) {
    std::vector<std::string> args = {"--role", "responder", "--static", Hex(server->private_key)};
    // An NK initiator has no static key to show, so the peer can check one only under IKpsk2.
    if (ik) args.insert(args.end(), {"--expect-remote-static", Hex(client->public_key)});
    args.insert(args.end(), ik_args.begin(), ik_args.end());
    const int port = StartPeer(args);
    Conn conn(port);
    ASSERT_TRUE(conn.ok());
    HandshakeConfig c{
        .pattern = pattern, .hash = GetParam().hash, .initiator = true, .prologue = kPrologue};
    // In both patterns the initiator must know the responder's static key beforehand, since the
    // first message is already encrypted to it.
    c.remote_static = server->public_key;
    if (ik) {
      c.local_static = *client;
      c.psks = {psk->private_key};
    }
    auto hs = HandshakeState::New(std::move(c));
    ASSERT_TRUE(hs);
    std::vector<uint8_t> msg1, payload;
    ASSERT_TRUE(hs->WriteMessage(Bytes("hello"), msg1));
    // NK sends a 32-byte ephemeral key and "hello" with its tag: 32 + 5 + 16 = 53. IKpsk2 also
    // sends the encrypted static key, 32 + 16 = 48 bytes more, which makes 101.
    ASSERT_EQ(msg1.size(), ik ? 32u + 48 + 5 + 16 : 32u + 5 + 16);
    ASSERT_TRUE(conn.Write(msg1));
    std::vector<uint8_t> reply = conn.Read();
    // The reply is an ephemeral key, the ten bytes of "echo:hello" and a tag, 58 bytes in all.
    ASSERT_EQ(reply.size(), 32u + 10 + 16);

    // A damaged copy of the peer's reply is refused; the genuine one still completes.
    auto damaged = reply;
    // Byte 40 lies in the encrypted payload, which spans bytes 32 to 41, so the ephemeral key
    // stays intact and it is the tag check that fails. The failed read must leave the handshake
    // state as it was, or the genuine reply could not be read next.
    damaged[40] ^= 0x10;
    EXPECT_TRUE(errors::Is(ErrorOf(hs->ReadMessage(damaged, payload)), ErrAuthFailed));
    ASSERT_TRUE(hs->ReadMessage(reply, payload));
    EXPECT_EQ(payload, Bytes("echo:hello"));
    // A failed ASSERT inside ExpectTransport returns only from that helper, so the peer is still
    // closed and waited for.
    ExpectTransport(conn, *hs);
    ExpectPeerExitsCleanly(conn);
  } else {
    std::vector<std::string> args = {"--role", "initiator", "--remote-static",
                                     Hex(server->public_key)};
    if (ik) args.insert(args.end(), {"--static", Hex(client->private_key)});
    args.insert(args.end(), ik_args.begin(), ik_args.end());
    const int port = StartPeer(args);
    Conn conn(port);
    ASSERT_TRUE(conn.ok());
    HandshakeConfig c{
        .pattern = pattern, .hash = GetParam().hash, .initiator = false, .prologue = kPrologue};
    // Neither the client's key nor the psk is configured here: under IKpsk2 the first message
    // delivers the key, and the psk is set later.
    c.local_static = *server;
    auto hs = HandshakeState::New(std::move(c));
    ASSERT_TRUE(hs);
    std::vector<uint8_t> payload, msg2;
    ASSERT_TRUE(hs->ReadMessage(conn.Read(), payload));
    EXPECT_EQ(payload, Bytes("hello from peer"));
    if (ik) {
      // As a WireGuard responder does: who sent the first message decides the psk of the reply.
      ASSERT_NE(hs->RemoteStatic(), nullptr);
      EXPECT_EQ(Hex(*hs->RemoteStatic()), Hex(client->public_key));
      std::vector<uint8_t> no_psk;
      EXPECT_TRUE(errors::Is(ErrorOf(hs->WriteMessage({}, no_psk)), ErrMissingKey));
      // The psk enters only in the second message, so the first could be read without it. The
      // refused write above must not advance the handshake, because the same state writes the real
      // reply below.
      hs->SetPreSharedKeys({psk->private_key});
    }
    auto echo = Bytes("echo:");
    echo.insert(echo.end(), payload.begin(), payload.end());
    ASSERT_TRUE(hs->WriteMessage(echo, msg2));
    ASSERT_TRUE(conn.Write(msg2));
    ExpectTransport(conn, *hs);
    ExpectPeerExitsCleanly(conn);
  }
}

// NK runs with both hashes and IKpsk2 with BLAKE2s alone, each in both roles.
INSTANTIATE_TEST_SUITE_P(
    Dissononce, NoisePeerTest,
    ::testing::Values(PeerCase{HashKind::kSHA256, true}, PeerCase{HashKind::kSHA256, false},
                      PeerCase{HashKind::kBLAKE2s, true}, PeerCase{HashKind::kBLAKE2s, false},
                      PeerCase{HashKind::kBLAKE2s, true, true},
                      PeerCase{HashKind::kBLAKE2s, false, true}),
    [](const auto& info) {
      // gtest needs unique test names. Without the prefix, the IKpsk2 cases would collide with the
      // NK cases that use BLAKE2s.
      return std::string(info.param.ikpsk2 ? "IKpsk2_" : "") +
             std::string(HashName(info.param.hash)) +
             (info.param.peer_is_responder ? "_PeerResponds" : "_PeerInitiates");
    });

}  // namespace
}  // namespace velto::noise
