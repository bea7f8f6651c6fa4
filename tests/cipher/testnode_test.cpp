// The codecs against the Python test node, which implements the node's side of the protocol
// independently (python3-cryptography and python3-nacl).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <set>

#include "cipher/kdf.h"
#include "cipher/kx.h"
#include "cipher/tunnel_aead.h"
#include "cipher/udp_codec.h"
#include "hex.h"
#include "protocol/protocol.h"
#include "support/loopback.h"
#include "support/test_support.h"
#include "support/testnode.h"
#include "support/wait.h"

namespace velto::cipher {
namespace {

using testing::Hex;
using testing::Text;
using velto::testing::TestNode;
using velto::testing::TestNodeOptions;

// A blocking loopback socket (TCP or connected UDP) with the calls these tests make.
class Socket : public velto::testing::LoopbackConn {
 public:
  Socket(int type, int port) : LoopbackConn(port, type) {}
  // A node scripted to close may do so before the request is out; the reads report it.
  void Send(std::span<const uint8_t> b) { (void)Write(b); }
  // Up to 64 KiB; empty at end of stream.
  Bytes Recv() { return ReadSome(); }
};

struct Keys {
  X25519KeyPair node = *GenerateX25519KeyPair();
  X25519KeyPair client = *GenerateX25519KeyPair();
};

TestNodeOptions NodeOptions(const Keys& k, std::string method) {
  TestNodeOptions o;
  o.secret_key_hex = Hex(k.node.secret_key);
  o.method = std::move(method);
  return o;
}

// The client end of one legacy stream over a real socket: seals with the codec, answers the
// ephemeral switch, collects reply frames.
class Stream {
 public:
  Stream(const Keys& k, const std::string& method, int port, bool ephemeral)
      : sock_(SOCK_STREAM, port) {
    codec_ = std::move(*ClientTunnelAEAD::New(method, k.client.public_key, k.client.secret_key,
                                              k.node.public_key));
    codec_->SetControlChunkEnabled(true);
    if (ephemeral) codec_->EnablePeerEphemeralOnce();
  }
  Socket& sock() { return sock_; }
  ClientTunnelAEAD& codec() { return *codec_; }

  void SendData(std::span<const uint8_t> b) {
    Result<bytepool::Buffer> c = codec_->Encrypt(b);
    ASSERT_TRUE(c) << c.error().Message();
    sock_.Send(c->span());
  }
  void SendControl(uint8_t code) {
    Result<bytepool::Buffer> c = codec_->EncryptControl(code, {});
    ASSERT_TRUE(c);
    sock_.Send(c->span());
  }
  // Reads until a control frame `until` arrives; returns the data received before it. Feeds the
  // codec `step` bytes at a time. A fault ends the read and is kept in error().
  std::string ReadUntilControl(uint8_t until, size_t step = 65536) {
    std::string data;
    for (;;) {
      Bytes in = sock_.Recv();
      if (in.empty()) {
        eof_ = true;
        return data;
      }
      raw_.insert(raw_.end(), in.begin(), in.end());
      for (size_t i = 0; i < in.size(); i += step) {
        std::vector<AEADFrame> frames;
        Status st =
            codec_->DecryptFrames(std::span(in).subspan(i, std::min(step, in.size() - i)), &frames);
        if (!st && !errors::Is(st.error(), ErrAEADNeedMoreData)) {
          error_ = st.error();
          return data;
        }
        // The acknowledgement of the node's ephemeral key goes out under the old key.
        if (Bytes ack = codec_->TakeClientEphemeralACKPayload(); !ack.empty()) {
          Result<bytepool::Buffer> c = codec_->EncryptControl(8, ack);
          EXPECT_TRUE(c && codec_->SwitchClientTXToEphemeral());
          sock_.Send(c->span());
        }
        bool stop = false;
        for (AEADFrame& f : frames) {
          auto p = f.Payload();
          if (!f.Control) {
            data.append(p.begin(), p.end());
          } else {
            controls_.push_back(f.ControlCode);
            if (f.ControlCode == until) stop = true;
          }
        }
        if (stop) return data;
      }
    }
  }
  const Error& error() const { return error_; }
  bool eof() const { return eof_; }
  const Bytes& raw() const { return raw_; }
  const std::vector<int>& controls() const { return controls_; }

 private:
  Socket sock_;
  std::unique_ptr<ClientTunnelAEAD> codec_;
  Bytes raw_;
  Error error_;
  bool eof_ = false;
  std::vector<int> controls_;
};

Bytes Request(int port, std::span<const uint8_t> auth = {}) {
  Bytes req(auth.begin(), auth.end());
  EXPECT_TRUE(protocol::AppendTargetAddr(req, {protocol::kAddrIPv4, "127.0.0.1", port}));
  return req;
}

std::vector<boost::json::object> Events(const std::string& path, std::string_view kind) {
  std::vector<boost::json::object> out;
  for (const std::string& l : velto::testing::ReadLines(path)) {
    boost::json::object o = boost::json::parse(l).as_object();
    if (o["event"].as_string() == kind) out.push_back(o);
  }
  return out;
}

// The node writes an event after it has acted, so a test that has just read the node's reply may
// look before the line is there: wait, in real time and bounded, until n of them are written.
std::vector<boost::json::object> EventsAtLeast(const std::string& path, std::string_view kind,
                                               size_t n) {
  (void)velto::testing::Eventually([&] { return Events(path, kind).size() >= n; });
  return Events(path, kind);
}

TEST(TestNodeStream, ExchangesBothWaysThenReusesTheStream) {
  struct Case {
    std::string method;
    bool ephemeral;
    size_t step;  // how many reply bytes the codec gets per call
  };
  for (const Case& c : std::vector<Case>{{"chacha20-ietf-poly1305", true, 1},
                                         {"aes-256-gcm", false, 7},
                                         {"xchacha20-ietf-poly1305", true, 65536},
                                         {"sodium-aes-256-gcm", true, 65536}}) {
    SCOPED_TRACE(c.method);
    Keys k;
    velto::testing::TempDir dir;
    TestNodeOptions o = NodeOptions(k, c.method);
    o.ephemeral = c.ephemeral;
    o.events_path = dir / "events";
    TestNode node(o);
    Stream s(k, c.method, node.port(), c.ephemeral);

    // Fresh stream: auth header and target, with the first payload in the same data.
    Bytes key(24, 0x5A);
    Bytes auth = *protocol::PackAuthHeader(35, 0x0102, 0x5F000000, 7, key);
    Bytes first = Request(node.echo_port(), auth);
    std::string hello = "hello through the node";
    first.insert(first.end(), hello.begin(), hello.end());
    s.SendData(first);
    std::string big(100000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    s.SendData(Text(big));
    s.SendControl(1);  // our FIN: the node half-closes the echo target, which then finishes
    std::string got = s.ReadUntilControl(1, c.step);
    ASSERT_TRUE(s.error().ok()) << s.error().Message();
    EXPECT_EQ(got, hello + big);

    // Reuse: only the target address, no auth header, on the same stream and keys.
    Bytes again = Request(node.echo_port());
    again.insert(again.end(), {'r', 'e', 'u', 's', 'e'});
    s.SendData(again);
    s.SendControl(1);
    EXPECT_EQ(s.ReadUntilControl(1, c.step), "reuse");
    ASSERT_TRUE(s.error().ok()) << s.error().Message();

    std::vector<boost::json::object> reqs = Events(o.events_path, "request");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0]["auth"].as_object()["uid"].as_int64(), 7);
    EXPECT_EQ(reqs[0]["auth"].as_object()["reserved"].as_int64(), 0x0102);
    EXPECT_EQ(reqs[0]["auth"].as_object()["key"].as_string(), Hex(key));
    EXPECT_TRUE(reqs[1]["auth"].is_null());
    EXPECT_TRUE(reqs[1]["reused"].as_bool());
    EXPECT_EQ(Events(o.events_path, "ephemeral_ack").size(), c.ephemeral ? 1u : 0u);
    EXPECT_EQ(EventsAtLeast(o.events_path, "exchange_done", 2).size(), 2u);
  }
}

TEST(TestNodeStream, FlippedReplyByteFailsUnlessItIsPadding) {
  Keys k;
  velto::testing::TempDir dir;
  TestNodeOptions o = NodeOptions(k, "chacha20-ietf-poly1305");
  o.events_path = dir / "events";
  TestNode node(o);
  Stream s(k, o.method, node.port(), true);
  Bytes req = Request(node.echo_port());
  req.insert(req.end(), {'p', 'i', 'n', 'g'});
  s.SendData(req);
  s.SendControl(1);
  ASSERT_EQ(s.ReadUntilControl(1), "ping");
  Bytes reply = s.raw();

  std::set<size_t> padding;
  for (boost::json::object& e : Events(o.events_path, "tx_chunk")) {
    auto& p = e["padding"].as_array();
    for (int64_t i = 0; i < p[1].as_int64(); ++i) padding.insert(p[0].as_int64() + i);
  }
  ASSERT_FALSE(padding.empty()) << "a 4-byte reply chunk is padded";
  for (size_t i = 0; i < reply.size(); ++i) {
    Bytes bad = reply;
    bad[i] ^= 0x10;
    auto c = *ClientTunnelAEAD::New(o.method, k.client.public_key, k.client.secret_key,
                                    k.node.public_key);
    c->SetControlChunkEnabled(true);
    c->EnablePeerEphemeralOnce();
    Result<std::vector<AEADFrame>> r = c->DecryptFrames(bad);
    EXPECT_EQ(r.has_value(), padding.contains(i)) << "offset " << i;
  }
}

TEST(TestNodeStream, ScriptedFaults) {
  Keys k;
  velto::testing::TempDir dir;
  const std::string m = "chacha20-ietf-poly1305";
  auto run = [&](std::vector<std::string> faults) {
    TestNodeOptions o = NodeOptions(k, m);
    o.faults = std::move(faults);
    auto node = std::make_unique<TestNode>(o);
    auto s = std::make_unique<Stream>(k, m, node->port(), true);
    if (s->sock().connect_errno() == 0) {
      Bytes req = Request(node->echo_port());
      req.push_back('x');
      s->SendData(req);
      s->SendControl(1);
      s->ReadUntilControl(1);
    }
    return std::make_pair(std::move(node), std::move(s));
  };
  {
    auto [node, s] = run({"refuse"});
    EXPECT_EQ(s->sock().connect_errno(), ECONNREFUSED);
  }
  {
    auto [node, s] = run({"accept_close"});
    EXPECT_TRUE(s->eof());
    EXPECT_TRUE(s->raw().empty());
  }
  {
    auto [node, s] = run({"truncate"});
    EXPECT_TRUE(s->eof());
    EXPECT_GT(s->codec().BufferedCiphertextLen(), 0u) << "cut inside a record";
  }
  {
    auto [node, s] = run({"flip"});
    EXPECT_TRUE(errors::Is(s->error(), ErrOpen)) << s->error().Message();
  }
  {
    auto [node, s] = run({"unknown_control:9", "ping", "delay:50"});
    ASSERT_TRUE(s->error().ok()) << s->error().Message();
    EXPECT_EQ(s->controls(), (std::vector<int>{6, 9, 1}));
  }
}

TEST(TestNodeStream, NodeRejectsAFlippedRequest) {
  Keys k;
  velto::testing::TempDir dir;
  TestNodeOptions o = NodeOptions(k, "aes-256-gcm");
  o.events_path = dir / "events";
  TestNode node(o);
  Stream s(k, o.method, node.port(), false);
  Result<bytepool::Buffer> c = s.codec().Encrypt(Request(node.echo_port()));
  ASSERT_TRUE(c);
  c->data()[64 + 3] ^= 1;  // inside the first header record
  s.sock().Send(c->span());
  s.ReadUntilControl(1);
  EXPECT_TRUE(s.eof());
  EXPECT_EQ(EventsAtLeast(o.events_path, "error", 1).size(), 1u);
}

TEST(TestNodeUDP, PacketsRoundTripThroughTheNode) {
  // Every method: the codec seals some on libsodium directly and the others through the AEAD
  // objects; a datagram far above a chunk header's size takes the same path as a small one.
  for (std::string m : {"chacha20-ietf-poly1305", "aes-128-gcm", "aes-256-gcm",
                        "xchacha20-ietf-poly1305", "sodium-aes-256-gcm"}) {
    Keys k;
    TestNode node(NodeOptions(k, m));
    // The node's UDP key comes from its public key text, as the configuration loaders derive it.
    Bytes key = *DeriveUDPSessionKey(Hex(k.node.public_key), m);
    UDPPacketCodec codec = *UDPPacketCodec::New(m, key);
    Socket u(SOCK_DGRAM, node.port());
    Bytes target = *protocol::PackTargetAddr({protocol::kAddrIPv4, "127.0.0.1", node.echo_port()});
    Bytes payload = Text("datagram " + m + std::string(1400, 'x'));
    std::span<const uint8_t> parts[] = {target, payload};
    u.Send(*codec.EncryptParts(parts));
    Bytes reply = u.Recv();
    ASSERT_FALSE(reply.empty()) << m;
    Result<Bytes> plain = codec.Decrypt(reply);
    ASSERT_TRUE(plain) << plain.error().Message();
    Result<protocol::ParsedTargetAddr> from = protocol::ParseTargetAddr(*plain);
    ASSERT_TRUE(from);
    EXPECT_EQ(from->addr, (protocol::TargetAddr{1, "127.0.0.1", node.echo_port()}));
    EXPECT_EQ(Bytes(plain->begin() + from->consumed, plain->end()), payload);
  }
}

}  // namespace
}  // namespace velto::cipher
