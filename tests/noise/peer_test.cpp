// Our NK against an independent implementation (python3-dissononce), in both roles, over a
// loopback TCP connection with 2-byte length-prefixed messages.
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

  bool Write(std::span<const uint8_t> msg) {
    std::vector<uint8_t> frame = {static_cast<uint8_t>(msg.size() >> 8),
                                  static_cast<uint8_t>(msg.size())};
    frame.insert(frame.end(), msg.begin(), msg.end());
    return conn_.Write(frame);
  }
  std::vector<uint8_t> Read() {
    std::optional<std::vector<uint8_t>> head = conn_.ReadExact(2);
    if (!head) {
      ADD_FAILURE() << "peer closed or timed out";
      return {};
    }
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

struct PeerCase {
  HashKind hash;
  bool peer_is_responder;
};

class NoisePeerTest : public ::testing::TestWithParam<PeerCase> {
 protected:
  // Starts the peer and returns its port.
  int StartPeer(const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {
        "/usr/bin/python3",
        (velto::testing::SourceDir() / "tests/noise/testdata/noise_peer.py").string(),
        "--hash",
        std::string(HashName(GetParam().hash)),
        "--prologue",
        Hex(kPrologue),
        "--port-file",
        (dir_ / "port").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_ = velto::testing::Spawn(argv);
    EXPECT_TRUE(velto::testing::WaitForPath(dir_ / "port"));
    return std::stoi(velto::testing::ReadFile(dir_ / "port"));
  }

  // After the handshake: the peer's hash arrives first, then every message comes back echoed.
  void ExpectTransport(Conn& conn, HandshakeState& hs) {
    auto t = hs.Split();
    ASSERT_TRUE(t);
    std::vector<uint8_t> peer_hash;
    ASSERT_TRUE(t->receive.DecryptWithAd({}, conn.Read(), peer_hash));
    EXPECT_EQ(Hex(peer_hash), Hex(hs.HandshakeHash()));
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
    pid_ = -1;
  }

  void TearDown() override {
    if (pid_ > 0) velto::testing::WaitExit(pid_, std::chrono::milliseconds(1));
  }

  const std::vector<uint8_t> kPrologue = Bytes("velto peer test");
  velto::testing::TempDir dir_;
  pid_t pid_ = -1;
};

TEST_P(NoisePeerTest, Handshake) {
  auto server = GenerateKeyPair();
  ASSERT_TRUE(server);
  if (GetParam().peer_is_responder) {
    const int port = StartPeer({"--role", "responder", "--static", Hex(server->private_key)});
    Conn conn(port);
    ASSERT_TRUE(conn.ok());
    HandshakeConfig c{.hash = GetParam().hash, .initiator = true, .prologue = kPrologue};
    c.remote_static = server->public_key;
    auto hs = HandshakeState::New(std::move(c));
    ASSERT_TRUE(hs);
    std::vector<uint8_t> msg1, payload;
    ASSERT_TRUE(hs->WriteMessage(Bytes("hello"), msg1));
    ASSERT_TRUE(conn.Write(msg1));
    std::vector<uint8_t> reply = conn.Read();
    ASSERT_EQ(reply.size(), 32u + 10 + 16);

    // A damaged copy of the peer's reply is refused; the genuine one still completes.
    auto damaged = reply;
    damaged[40] ^= 0x10;
    EXPECT_TRUE(errors::Is(ErrorOf(hs->ReadMessage(damaged, payload)), ErrAuthFailed));
    ASSERT_TRUE(hs->ReadMessage(reply, payload));
    EXPECT_EQ(payload, Bytes("echo:hello"));
    ExpectTransport(conn, *hs);
    ExpectPeerExitsCleanly(conn);
  } else {
    const int port = StartPeer({"--role", "initiator", "--remote-static", Hex(server->public_key)});
    Conn conn(port);
    ASSERT_TRUE(conn.ok());
    HandshakeConfig c{.hash = GetParam().hash, .initiator = false, .prologue = kPrologue};
    c.local_static = *server;
    auto hs = HandshakeState::New(std::move(c));
    ASSERT_TRUE(hs);
    std::vector<uint8_t> payload, msg2;
    ASSERT_TRUE(hs->ReadMessage(conn.Read(), payload));
    EXPECT_EQ(payload, Bytes("hello from peer"));
    auto echo = Bytes("echo:");
    echo.insert(echo.end(), payload.begin(), payload.end());
    ASSERT_TRUE(hs->WriteMessage(echo, msg2));
    ASSERT_TRUE(conn.Write(msg2));
    ExpectTransport(conn, *hs);
    ExpectPeerExitsCleanly(conn);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Dissononce, NoisePeerTest,
    ::testing::Values(PeerCase{HashKind::kSHA256, true}, PeerCase{HashKind::kSHA256, false},
                      PeerCase{HashKind::kBLAKE2s, true}, PeerCase{HashKind::kBLAKE2s, false}),
    [](const auto& info) {
      return std::string(HashName(info.param.hash)) +
             (info.param.peer_is_responder ? "_PeerResponds" : "_PeerInitiates");
    });

}  // namespace
}  // namespace velto::noise
