// The fixture of the router's in-memory tests: a router on fake sockets and the fake clock, with
// helpers that build queries and replies and send them as an attempt does.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "dnsmsg/dnsmsg.h"
#include "dnsmsg/router_helpers.h"
#include "engine/dnsrouter/internal.h"
#include "engine/split/fakeip_store.h"
#include "log/diaglog/diaglog.h"
#include "netaddr/prefix.h"
#include "support/fake_dialers.h"
#include "support/fake_dns_packet.h"
#include "support/io_loop.h"

namespace velto::dnsrouter {

using testing::FakeCandidateDialer;
using testing::FakeDNSSession;
using testing::FakePacketConn;
using testing::FakePacketDialer;
using testing::IoLoop;
using testing::PlainComposer;

inline Endpoint At(std::string_view ip, uint16_t port) { return packet::MakeAddrPort(ip, port); }

inline std::vector<uint8_t> Message(uint16_t id, bool response, std::string_view name,
                                    dnsmsg::RCode rcode = dnsmsg::RCode::kSuccess,
                                    bool question = true) {
  dnsmsg::Header h;
  h.id = id;
  h.response = response;
  h.recursion_desired = true;
  h.rcode = rcode;
  dnsmsg::Builder b(h, true);
  EXPECT_TRUE(b.StartQuestions());
  if (question) {
    EXPECT_TRUE(b.AddQuestion(
        {*dnsmsg::Name::Parse(std::string(name) + "."), dnsmsg::Type::kA, dnsmsg::Class::kIN}));
  }
  return *b.Finish();
}
inline std::vector<uint8_t> Query(uint16_t id, std::string_view name) {
  return Message(id, false, name);
}
inline uint16_t IDOf(std::span<const uint8_t> m) { return uint16_t(m[0]) << 8 | m[1]; }
// The reply a resolver gives to a query it read: its ID and its question.

inline std::vector<uint8_t> AnswerTo(std::span<const uint8_t> query) {
  auto q = dnsmsg::dnsFirstQuestion(query);
  return Message(IDOf(query), true, q ? q->name : "x");
}

// Captures the router's log lines. The sink owns what it writes to: a line that a task of the
// router writes while the capture ends (the sink taken before it was removed) lands there rather
// than in a capture already gone.
class LogCapture {
 public:
  LogCapture() {
    diaglog::SetEnabled([](std::string_view, std::string_view) { return true; });
    restore_ = diaglog::SetLogger(
        [lines = lines_](std::string_view, std::string_view, std::string_view m) {
          {
            std::lock_guard l(lines->mu);
            lines->lines.emplace_back(m);
          }
          lines->cv.notify_all();
        });
  }
  ~LogCapture() {
    restore_();
    diaglog::SetEnabled(nullptr);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard l(lines_->mu);
    return lines_->lines;
  }
  bool Has(std::string_view part) const {
    std::lock_guard l(lines_->mu);
    for (const auto& s : lines_->lines) {
      if (s.find(part) != std::string::npos) return true;
    }
    return false;
  }
  size_t Count(std::string_view part) const {
    std::lock_guard l(lines_->mu);
    return size_t(
        std::count_if(lines_->lines.begin(), lines_->lines.end(),
                      [&](const std::string& s) { return s.find(part) != std::string::npos; }));
  }
  // Waits (in real time, bounding a broken test only) for a line containing part.
  bool WaitFor(std::string_view part) const {
    std::unique_lock l(lines_->mu);
    return lines_->cv.wait_for(l, std::chrono::seconds(10), [&] {
      for (const auto& s : lines_->lines) {
        if (s.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  struct Captured {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
  };
  const std::shared_ptr<Captured> lines_ = std::make_shared<Captured>();
  std::function<void()> restore_;
};

class RouterFixture : public ::testing::Test {
 protected:
  RouterFixture() {
    dialer = std::make_shared<FakePacketDialer>(clock);
    owner = std::move(
        *split::NewFakeIPOwner({.V4Pool = *netaddr::ParsePrefix("198.18.0.0/16"), .Now = &clock}));
    store = **owner->AttachRuntime(true, false);
  }
  ~RouterFixture() override {
    if (router) io.Run(router->Close());
  }
  std::shared_ptr<PacketDNSRouter> Make(DNSRouterConfig cfg) {
    auto r = NewDNSRouter(std::move(cfg));
    EXPECT_TRUE(r) << r.error().Message();
    router = *r;
    return router;
  }
  std::shared_ptr<PacketDNSRouter> Make() {
    return Make({.dialer = dialer, .fakeIP = store, .clock = clock});
  }
  Result<std::shared_ptr<dnsUDPTransport>> Direct(const Endpoint& ep, int slot = 0) {
    return io.Run(router->pool().transportForTarget(Context::Background(), ep, nullptr, 0, 0, slot));
  }
  Result<std::shared_ptr<dnsUDPTransport>> Native(const Endpoint& ep, int candidate) {
    return io.Run(router->pool().transportForTarget(Context::Background(), ep, datagrams, candidate,
                                             router->tunnel().generation));
  }
  // Registers and writes one query as an attempt does, and gives the query to wait on.
  std::shared_ptr<dnsRouterQuery> Send(const std::shared_ptr<dnsUDPTransport>& t,
                                       const std::vector<Endpoint>& eps,
                                       std::span<const uint8_t> query,
                                       std::shared_ptr<EncryptedDNSComposer> codec = nullptr) {
    auto q = std::make_shared<dnsRouterQuery>();
    q->originalID = IDOf(query);
    if (auto k = dnsmsg::dnsFirstQuestion(query)) q->question = *k;
    for (const Endpoint& ep : eps) {
      auto id = router->pool().registerUpstream(t, ep, q, codec);
      EXPECT_TRUE(id) << id.error().Message();
      if (!id) continue;
      std::vector<uint8_t> wire(query.begin(), query.end());
      wire[0] = uint8_t(*id >> 8);
      wire[1] = uint8_t(*id);
      if (codec) wire = *codec->EncodeDNSQuery(wire);
      EXPECT_TRUE(io.Run(t->write(Context::Background(), ep, wire)));
      std::lock_guard l(q->mu);
      q->sent.push_back({t.get(), ep});
    }
    return q;
  }
  // Runs what the loop's thread has queued so far, and what that queued in turn: a coroutine
  // that logged its last line has then also ended and been reported.
  void Drain() {
    for (int i = 0; i < 2; i++) io.Run([]() -> boost::asio::awaitable<void> { co_return; }());
  }
  dnsRouterResult Wait(const std::shared_ptr<dnsRouterQuery>& q) {
    auto r = io.Run(q->resultc.Wait(Context::Background()));
    return r ? *r : dnsRouterResult{.err = Error::New("no result")};
  }

  FakeClock clock;
  IoLoop io;  // one thread: the fakes wait through Bind, which wants a serial executor
  std::shared_ptr<FakePacketDialer> dialer;
  std::shared_ptr<FakeCandidateDialer> datagrams = std::make_shared<FakeCandidateDialer>();
  std::unique_ptr<split::FakeIPOwner> owner;
  split::FakeIPStore store;
  std::shared_ptr<PacketDNSRouter> router;
};

}  // namespace velto::dnsrouter
