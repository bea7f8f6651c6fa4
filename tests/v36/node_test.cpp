// The client's handshake, records and stream lifecycle against the independent v36 test node.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "v36/frames.h"
#include "v36/node.h"
#include "v36/record.h"
#include "v36/v36.h"
#include "bytes.h"

namespace velto::v36 {
namespace {

using testing::Frame;
using testing::Gen;

using testing::Bytes;
using testing::Conn;
using testing::NodeKey;
using testing::NodeOptions;
using testing::V36Node;

Hello TestHello() {
  Hello h;
  h.UID = 4242;
  h.Timestamp = 1700000000;
  for (size_t i = 0; i < h.Credential.size(); i++) h.Credential[i] = static_cast<uint8_t>(i + 1);
  for (size_t i = 0; i < h.EarlySecret.size(); i++) h.EarlySecret[i] = static_cast<uint8_t>(~i);
  return h;
}

// One tunnel driven step by step the way the client's tunnel code will: first flight with the
// OPEN under the early key, the accept, the switch, then records under the traffic keys.
class Tunnel {
 public:
  explicit Tunnel(const V36Node& node) : node_(node), conn_(node.port()) {}

  bool connected() const { return conn_.ok(); }
  Conn& conn() { return conn_; }
  Lifecycle& state() { return state_; }

  // Message 1 and one record: an OPEN of generation 1 to the node's echo target carrying `first`,
  // or, without a target, an empty padded data record.
  void SendFlight(std::string_view first, bool open = true) {
    auto started = Handshake::StartClient(TransportTCP, {}, {}, NodeKey().public_key, TestHello());
    ASSERT_TRUE(started) << started.error().Message();
    ASSERT_EQ(started->message1.size(), kTCPMessage1Len);
    early_.emplace(started->handshake.EarlyKey());
    hs_.emplace(std::move(started->handshake));
    WireBuffer flight(started->message1.begin(), started->message1.end());
    const std::vector<uint8_t> padding(7, 0xAB);
    if (open) {
      auto payload =
          OpenPayload(1, {protocol::kAddrIPv4, "127.0.0.1", node_.echo_port()}, Bytes(first));
      ASSERT_TRUE(payload);
      ASSERT_TRUE(state_.Open(1));
      ASSERT_TRUE(early_->SealInto(flight, CodeOpen, *payload, padding));
    } else {
      ASSERT_TRUE(early_->SealInto(flight, CodeData, {}, padding));
    }
    ASSERT_TRUE(conn_.Write(flight));
  }

  // Reads the 88-byte reply and switches to the traffic keys.
  Status FinishHandshake() {
    auto reply = conn_.ReadExact(kTCPMessage2Len);
    if (!reply) return Fail(ErrUnexpectedEOF);
    auto accepted = hs_->ReadAccept(*reply);
    if (!accepted) return Fail(accepted.error());
    WireBuffer out;
    if (Status s = early_->SealInto(out, CodeSwitch, {}, std::vector<uint8_t>(3, 1)); !s) return s;
    if (!conn_.Write(out)) return Fail(ErrShortWrite);
    if (Status s = state_.Switch(); !s) return s;
    auto keys = DeriveTCPTrafficKeys(accepted->accept.TrafficSecret, accepted->handshake_hash);
    tx_.emplace(keys.ClientToServer);
    rx_.emplace(keys.ServerToClient);
    rx_key_ = keys.ServerToClient;
    return {};
  }

  // Early records are sealed with the early key until the switch.
  void Send(uint8_t code, std::span<const uint8_t> payload) {
    WireBuffer out;
    RecordCipher& c = tx_ ? *tx_ : *early_;
    ASSERT_TRUE(c.SealInto(out, code, payload, std::vector<uint8_t>(code == 0 ? 0 : 5, 0)));
    ASSERT_TRUE(conn_.Write(out));
  }

  // The next frame from the node, validated as the client's reader does.
  Result<Frame> Read() {
    for (;;) {
      auto rec = rx_->FeedBorrowed({});
      if (rec) {
        Frame f{rec->code, {rec->payload.begin(), rec->payload.end()}};
        if (Status s = ValidateTCPFrame(f.code, f.payload); !s) return Fail(s.error());
        return f;
      }
      if (!errors::Is(rec.error(), ErrIncomplete)) return Fail(rec.error());
      auto bytes = conn_.ReadSome();
      if (bytes.empty()) return Fail(ErrUnexpectedEOF);
      raw_.insert(raw_.end(), bytes.begin(), bytes.end());
      rec = rx_->FeedBorrowed(bytes);
      if (rec) {
        Frame f{rec->code, {rec->payload.begin(), rec->payload.end()}};
        if (Status s = ValidateTCPFrame(f.code, f.payload); !s) return Fail(s.error());
        return f;
      }
      if (!errors::Is(rec.error(), ErrIncomplete)) return Fail(rec.error());
    }
  }

  // Runs one stream to its clean end: data up, FIN, and the node's echo, FIN and ACK back.
  // Returns the bytes that came back.
  std::string RunStream(uint64_t g, std::string_view data) {
    if (!state_.Active) {  // the flight did not carry this stream's OPEN
      auto payload = OpenPayload(g, {protocol::kAddrIPv4, "127.0.0.1", node_.echo_port()}, {});
      EXPECT_TRUE(payload);
      EXPECT_TRUE(state_.Open(g));
      Send(CodeOpen, *payload);
    }
    EXPECT_TRUE(state_.SendData());
    Send(CodeData, Bytes(data));
    Send(CodeFIN, Gen(g));
    EXPECT_TRUE(state_.SentFIN(g));
    std::string echoed;
    while (!state_.Ready()) {
      auto f = Read();
      if (!f) {
        ADD_FAILURE() << "stream " << g << ": " << f.error().Message();
        break;
      }
      switch (f->code) {
        case CodeData:
          if (!f->payload.empty()) {
            EXPECT_TRUE(state_.ReceiveData());
            echoed.append(f->payload.begin(), f->payload.end());
          }
          break;
        case CodeACK:
          EXPECT_TRUE(state_.ReceivedACK(g));
          break;
        case CodeFIN: {
          auto fresh = state_.ReceivedFIN(g);
          EXPECT_TRUE(fresh && *fresh);
          Send(CodeACK, f->payload);
          EXPECT_TRUE(state_.SentACK(g));
          break;
        }
        case CodePing:
          Send(CodePong, {});
          break;
        default:
          ADD_FAILURE() << "unexpected code " << int(f->code);
      }
    }
    EXPECT_TRUE(state_.Retire());
    return echoed;
  }

  // Everything received so far, as sent by the node, and the key it was sealed with.
  const std::vector<uint8_t>& raw() const { return raw_; }
  const Key& rx_key() const { return rx_key_; }
  Handshake& handshake() { return *hs_; }

 private:
  const V36Node& node_;
  Conn conn_;
  Lifecycle state_;
  std::optional<Handshake> hs_;
  std::optional<RecordCipher> early_, tx_, rx_;
  Key rx_key_{};
  std::vector<uint8_t> raw_;
};

TEST(V36Node, TwoStreamsOverOneTunnelWithEarlyData) {
  V36Node node;
  Tunnel t(node);
  ASSERT_TRUE(t.connected());
  t.SendFlight("early bytes|");
  ASSERT_TRUE(t.FinishHandshake());
  std::string big(40000, 'z');  // more than one record each way
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  auto first = big.substr(0, kMaxRecordPayload);
  EXPECT_EQ(t.RunStream(1, first), "early bytes|" + first);
  EXPECT_EQ(t.state().Completed, 1u);

  // The second stream reuses the tunnel; the node echoes it back in records of its own sizes.
  std::string second;
  auto payload = OpenPayload(2, {protocol::kAddrIPv4, "127.0.0.1", node.echo_port()}, {});
  ASSERT_TRUE(payload && t.state().Open(2));
  t.Send(CodeOpen, *payload);
  for (size_t at = 0; at < big.size(); at += kMaxRecordPayload) {
    t.Send(CodeData, Bytes(std::string_view(big).substr(at, kMaxRecordPayload)));
  }
  t.Send(CodeFIN, Gen(2));
  ASSERT_TRUE(t.state().SentFIN(2));
  while (!t.state().Ready()) {
    auto f = t.Read();
    ASSERT_TRUE(f) << f.error().Message();
    if (f->code == CodeData) second.append(f->payload.begin(), f->payload.end());
    if (f->code == CodeACK) {
      ASSERT_TRUE(t.state().ReceivedACK(2));
    }
    if (f->code == CodeFIN) {
      ASSERT_TRUE(t.state().ReceivedFIN(2));
      t.Send(CodeACK, f->payload);
      ASSERT_TRUE(t.state().SentACK(2));
    }
  }
  ASSERT_TRUE(t.state().Retire());
  EXPECT_EQ(second, big);
  EXPECT_TRUE(node.WaitForEvent("\"stream_done\", \"conn\": 0, \"gen\": 2"));

  // Ping on the idle tunnel.
  t.Send(CodePing, {});
  auto pong = t.Read();
  ASSERT_TRUE(pong) << pong.error().Message();
  EXPECT_EQ(pong->code, CodePong);

  // What the node sent decodes to the same frames whether fed whole or one byte at a time.
  RecordCipher whole(t.rx_key()), bytewise(t.rx_key());
  std::vector<Frame> a, b;
  for (auto rec = whole.FeedBorrowed(t.raw()); rec; rec = whole.FeedBorrowed({})) {
    a.push_back({rec->code, {rec->payload.begin(), rec->payload.end()}});
  }
  for (uint8_t byte : t.raw()) {
    for (auto rec = bytewise.FeedBorrowed({&byte, 1}); rec; rec = bytewise.FeedBorrowed({})) {
      b.push_back({rec->code, {rec->payload.begin(), rec->payload.end()}});
    }
  }
  EXPECT_GT(a.size(), 8u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(whole.BufferedLen(), 0u);
  EXPECT_EQ(bytewise.BufferedLen(), 0u);
}

TEST(V36Node, NodeSawTheHello) {
  V36Node node;
  Tunnel t(node);
  ASSERT_TRUE(t.connected());
  t.SendFlight("", /*open=*/false);
  ASSERT_TRUE(t.FinishHandshake());
  EXPECT_TRUE(
      node.WaitForEvent("\"event\": \"hello\", \"conn\": 0, \"uid\": 4242, \"caps\": 0, "
                        "\"timestamp\": 1700000000, \"credential\": "
                        "\"0102030405060708090a0b0c0d0e0f101112131415161718\""));
  // The OPEN may follow the accept instead of riding in the first flight.
  EXPECT_EQ(t.RunStream(1, "after accept"), "after accept");
}

TEST(V36Node, ServerPingDuringStreamAndCloseRequest) {
  V36Node node({.faults = {"ping", "close_after_stream"}});
  Tunnel t(node);
  ASSERT_TRUE(t.connected());
  t.SendFlight("");
  ASSERT_TRUE(t.FinishHandshake());
  EXPECT_EQ(t.RunStream(1, "x"), "x");  // RunStream answers the node's ping
  EXPECT_TRUE(node.WaitForEvent("\"pong\""));
  auto close = t.Read();
  ASSERT_TRUE(close) << close.error().Message();
  ASSERT_EQ(close->code, CodeClose);
  EXPECT_EQ(close->payload, Gen(1));
  auto accepted = t.state().ReceivedClose(1);
  ASSERT_TRUE(accepted && *accepted);
  t.Send(CodeCloseACK, close->payload);
  ASSERT_TRUE(t.state().CommitCloseACK(1));
  EXPECT_TRUE(t.state().Closed);
  EXPECT_TRUE(node.WaitForEvent("\"close_ack\", \"conn\": 0, \"gen\": 1"));
  EXPECT_TRUE(t.conn().ReadToEnd().empty());
}

TEST(V36Node, LateAcceptStillCarriesEarlyRecords) {
  V36Node node({.faults = {"late_accept:300"}});
  Tunnel t(node);
  ASSERT_TRUE(t.connected());
  t.SendFlight("a");
  t.Send(CodeData, Bytes("b"));  // before the accept: early key
  ASSERT_TRUE(
      node.WaitForEvent("\"early_record\", \"conn\": 0, \"code\": 0, \"length\": 1, "
                        "\"count\": 2"));
  ASSERT_TRUE(t.FinishHandshake());
  EXPECT_EQ(t.RunStream(1, "c"), "abc");
}

TEST(V36Node, NodeRefusesTooManyEarlyRecords) {
  V36Node node({.faults = {"hold_accept"}});
  Tunnel t(node);
  ASSERT_TRUE(t.connected());
  t.SendFlight("");
  // The flight's record is the first; 1023 more are allowed, the next is one too many.
  for (int i = 0; i < 1023; i++) t.Send(CodeData, {});
  ASSERT_TRUE(node.WaitForEvent("\"count\": 1024"));
  for (const std::string& l : node.Events()) EXPECT_EQ(l.find("error"), std::string::npos) << l;
  t.Send(CodeData, {});
  EXPECT_TRUE(node.WaitForEvent("too many early records"));
  EXPECT_TRUE(t.conn().ReadToEnd().empty());
}

// Replies the client must refuse, each from a node scripted to send it.
TEST(V36Node, BadRepliesAreRefused) {
  struct Case {
    std::string fault;
    Error want;
    bool joined_replace;  // also "must be replaced"
    bool still_usable;    // the handshake may still take a genuine reply
  };
  const Case cases[] = {
      {"wrong_static", ErrAuthFailed, false, true},
      {"low_order", ErrAuthFailed, true, false},
      {"caps_not_asked", ErrInvalidMessage, false, false},
      {"caps_not_asked:1", ErrInvalidMessage, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    V36Node node({.faults = {c.fault}});
    Tunnel t(node);
    ASSERT_TRUE(t.connected());
    t.SendFlight("", /*open=*/false);
    Status s = t.FinishHandshake();
    ASSERT_FALSE(s);
    EXPECT_TRUE(errors::Is(s.error(), c.want)) << s.error().Message();
    EXPECT_EQ(errors::Is(s.error(), ErrReplaceHandshake), c.joined_replace);
    EXPECT_EQ(t.handshake().Destroyed(), !c.still_usable);
  }
}

// A reply one byte short or long is refused before any decryption, whatever follows it.
TEST(V36Node, RepliesOfWrongLengthAreRefused) {
  for (const char* fault : {"reply_short", "reply_long"}) {
    SCOPED_TRACE(fault);
    V36Node node({.faults = {fault}});
    Tunnel t(node);
    ASSERT_TRUE(t.connected());
    t.SendFlight("", /*open=*/false);
    auto reply = t.conn().ReadToEnd();
    ASSERT_EQ(reply.size(), std::string_view(fault) == "reply_short" ? 87u : 89u);
    auto r = t.handshake().ReadAccept(reply);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidMessage));
    EXPECT_FALSE(t.handshake().Destroyed());  // nothing was read
  }
}

TEST(V36Node, GarbageFloodFailsTheReceiveCipher) {
  V36Node node({.faults = {"flood_garbage:200000"}});
  Tunnel t(node);
  ASSERT_TRUE(t.connected());
  t.SendFlight("", /*open=*/false);
  ASSERT_TRUE(t.FinishHandshake());
  auto f = t.Read();
  ASSERT_FALSE(f);
  EXPECT_TRUE(errors::Is(f.error(), ErrAuthFailed)) << f.error().Message();
  auto again = t.Read();
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), ErrExhausted));
}

}  // namespace
}  // namespace velto::v36
