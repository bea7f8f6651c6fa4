// Our NK against an independent implementation (python3-dissononce), in both roles, over a
// loopback TCP connection with 2-byte length-prefixed messages.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "noise/noise.h"
#include "support/child_process.h"
#include "support/noise_keys.h"
#include "support/test_support.h"

namespace velto::noise {
namespace {

using testing::Bytes;
using testing::Hex;

// Blocking client socket with time-outs, so a silent peer fails the test instead of hanging it.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{.tv_sec = 30, .tv_usec = 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Conn() { Close(); }
  bool ok() const { return ok_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  bool Write(std::span<const uint8_t> msg) {
    std::vector<uint8_t> frame = {static_cast<uint8_t>(msg.size() >> 8),
                                  static_cast<uint8_t>(msg.size())};
    frame.insert(frame.end(), msg.begin(), msg.end());
    return send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size());
  }
  std::vector<uint8_t> Read() {
    uint8_t head[2];
    if (!ReadExact(head, 2)) return {};
    std::vector<uint8_t> msg(size_t(head[0]) << 8 | head[1]);
    if (!ReadExact(msg.data(), msg.size())) ADD_FAILURE() << "peer closed mid-message";
    return msg;
  }

 private:
  bool ReadExact(uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t got = recv(fd_, p, n, 0);
      if (got <= 0) {
        ADD_FAILURE() << "peer closed or timed out";
        return false;
      }
      p += got;
      n -= size_t(got);
    }
    return true;
  }

  int fd_ = -1;
  bool ok_ = false;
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
