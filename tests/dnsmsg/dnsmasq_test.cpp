// Against a real DNS server: dnsmasq started on loopback by the test. Messages that dig sends and
// that dnsmasq answers are captured by a relay and read with our parser; our own queries are
// answered by dnsmasq over UDP and TCP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dnsmsg/dnsmsg.h"
#include "support/child_process.h"
#include "support/test_support.h"
#include "records.h"

namespace velto::dnsmsg {
namespace {

using records::N;

using Bytes = std::vector<uint8_t>;

// The port comes in host byte order and is stored in network order, so callers can pass a number
// from Bind straight back in, whether as a local address or as a destination.
sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Owns one IPv4 descriptor for its lifetime, so leaving a scope closes it. FreePort relies on this
// to let go of its probe sockets before dnsmasq binds the port.
class Socket {
 public:
  explicit Socket(int type) : fd_(socket(AF_INET, type, 0)) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  // With port 0 the kernel picks a free port and getsockname reads back which one. A failed bind
  // returns 0, which is never a port number in use, so callers can test for it.
  uint16_t Bind(uint16_t port = 0) {
    sockaddr_in a = Loopback(port);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  // False covers both a timeout (poll gives 0) and an error (-1). True can also mean a hangup or
  // socket error, which the read that follows then reports.
  bool Readable(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
  }
  std::optional<Bytes> Recv(int timeout_ms, sockaddr_in* from = nullptr) {
    if (!Readable(timeout_ms)) return std::nullopt;
    // No UDP payload over IPv4 is larger than this, so a datagram is never cut short before the
    // resize to its real length.
    Bytes buf(65535);
    sockaddr_in src{};
    socklen_t len = sizeof src;
    ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&src), &len);
    if (n < 0) return std::nullopt;
    if (from) *from = src;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  void SendTo(const Bytes& b, const sockaddr_in& to) {
    sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_;
};

// A port that is free for both UDP and TCP on 127.0.0.1 right now.
uint16_t FreePort() {
  // The kernel chooses the TCP port, then UDP must get the same number. Both sockets are still
  // open during the check, but both close on return, so another process can take the port before
  // the caller does.
  for (int i = 0; i < 50; ++i) {
    Socket t(SOCK_STREAM);
    uint16_t port = t.Bind();
    Socket u(SOCK_DGRAM);
    if (port != 0 && u.Bind(port) == port) return port;
  }
  return 0;
}


// The OPT record in the additionals makes this an EDNS query. Pack's result is dereferenced
// unchecked, so pass only names and types that are known to encode.
Bytes MakeQuery(uint16_t id, std::string_view name, Type t) {
  Message m;
  m.header = Header{.id = id, .recursion_desired = true};
  m.questions = {{N(name), t, Class::kIN}};
  m.additionals = {Resource{ResourceHeader::EDNS0(1232, false), OPTData{}}};
  return *Pack(m);
}

// GoogleTest builds a new fixture for each test, so every test has its own dnsmasq process, port
// and temporary directory.
class DnsmasqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int attempt = 0; attempt < 3 && pid_ <= 0; ++attempt) {
      port_ = FreePort();
      ASSERT_NE(port_, 0);
      // The resolver, hosts and config options cut dnsmasq off from the machine's own setup, so
      // answers come only from the records listed here. The tests compare against these exact
      // values; change both together.
      pid_ = testing::Spawn({"/usr/sbin/dnsmasq",
                             "--no-daemon",
                             "--port=" + std::to_string(port_),
                             "--listen-address=127.0.0.1",
                             "--bind-interfaces",
                             "--no-resolv",
                             "--no-hosts",
                             "--conf-file=/dev/null",
                             "--pid-file=" + (dir_ / "pid").string(),
                             "--log-facility=" + (dir_ / "log").string(),
                             "--local-ttl=300",
                             "--address=/example.test/192.0.2.1",
                             "--address=/example.test/2001:db8::1",
                             "--local=/records.test/",
                             "--host-record=host.records.test,192.0.2.7",
                             "--cname=alias.records.test,host.records.test",
                             "--txt-record=txt.records.test,hello world,second",
                             "--mx-host=mx.records.test,mail.records.test,10",
                             "--srv-host=_sip._udp.records.test,sip.records.test,5060,1,2",
                             "--ptr-record=7.2.0.192.in-addr.arpa,host.records.test"});
      ASSERT_GT(pid_, 0);
      // Ready once it answers; a lost race for the port makes it exit, and we try another.
      for (int i = 0; i < 100; ++i) {
        // While nothing answers, each try waits 100 ms, so 100 tries give dnsmasq about 10 seconds
        // to come up.
        if (Exchange(MakeQuery(1, "example.test", Type::kA), 100)) return;
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;
      }
      Stop();
    }
    FAIL() << "dnsmasq did not start";
  }
  void TearDown() override { Stop(); }
  // Resetting pid_ to -1 makes a second call do nothing, and it also lets the loop in SetUp go on
  // to its next attempt.
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      testing::WaitExit(pid_, std::chrono::seconds(10));
    }
    pid_ = -1;
  }

  // One query over UDP; the reply with the query's ID.
  std::optional<Bytes> Exchange(const Bytes& query, int timeout_ms = 5000) {
    Socket s(SOCK_DGRAM);
    s.Bind();
    s.SendTo(query, Loopback(port_));
    // A datagram with another ID is dropped and the wait starts again with the full timeout, so
    // timeout_ms limits each receive and not the whole call.
    while (auto reply = s.Recv(timeout_ms)) {
      if (MessageID(*reply) == MessageID(query)) return reply;
    }
    return std::nullopt;
  }

  testing::TempDir dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// The relay is bound before the thread and dig start, so dig's packet is queued even if the thread
// is not yet receiving. It needs a thread because this one blocks reading dig's output.
TEST_F(DnsmasqTest, ReadsWhatDigAndDnsmasqExchange) {
  Socket relay(SOCK_DGRAM);
  uint16_t relay_port = relay.Bind();
  Bytes query, reply;
  std::thread t([&] {
    sockaddr_in client{};
    auto q = relay.Recv(10000, &client);
    if (!q) return;
    query = *q;
    Socket up(SOCK_DGRAM);
    up.Bind();
    up.SendTo(query, Loopback(port_));
    if (auto r = up.Recv(5000)) {
      reply = *r;
      relay.SendTo(reply, client);
    }
  });
  std::string cmd = "dig @127.0.0.1 -p " + std::to_string(relay_port) +
                    " +tries=1 +time=5 +noall +answer Example.TEST A 2>&1";
  std::string dig_out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, f)) dig_out += buf;
    pclose(f);
  }
  // query and reply are written by the relay thread without a lock, so they may be read only after
  // this join. The thread's receives time out, so the join ends even if dig never sends.
  t.join();
  ASSERT_FALSE(query.empty());
  ASSERT_FALSE(reply.empty()) << dig_out;

  auto q = Parse(query);
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_FALSE(q->header.response);
  EXPECT_TRUE(q->header.recursion_desired);
  ASSERT_EQ(q->questions.size(), 1u);
  EXPECT_EQ(q->questions[0].name.String(), "Example.TEST.");
  EXPECT_EQ(q->questions[0].type, Type::kA);
  // dig announces EDNS0 with a client cookie (option 10).
  ASSERT_EQ(q->additionals.size(), 1u);
  EXPECT_EQ(q->additionals[0].header.type, Type::kOPT);
  const auto& opts = std::get<OPTData>(q->additionals[0].data).options;
  ASSERT_FALSE(opts.empty());
  EXPECT_EQ(opts[0].code, 10);

  auto r = Parse(reply);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->header.id, q->header.id);
  EXPECT_TRUE(r->header.response);
  ASSERT_EQ(r->answers.size(), 1u);
  const Resource& a = r->answers[0];
  EXPECT_TRUE(a.header.name.EqualFold(N("example.test")));
  // What dig printed, read by dig itself: owner, TTL, class, type, address.
  std::istringstream line(dig_out);
  std::string owner, cls, type, addr;
  uint32_t ttl = 0;
  line >> owner >> ttl >> cls >> type >> addr;
  EXPECT_TRUE(EqualNames(owner, a.header.name.String())) << dig_out;
  EXPECT_EQ(ttl, a.header.ttl);
  EXPECT_EQ(type, TypeString(a.header.type));
  const auto& ip = std::get<AData>(a.data).addr;
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, ip.data(), text, sizeof text);
  EXPECT_EQ(addr, text);

  // A real reply survives a round trip through our model, and no prefix of it parses.
  EXPECT_EQ(*Parse(*Pack(*r)), *r);
  // n stops one short of the full size, so the complete reply is not among the prefixes that must
  // fail.
  for (size_t n = 0; n < reply.size(); ++n) {
    EXPECT_FALSE(Parse(std::span<const uint8_t>(reply.data(), n))) << n;
  }
}

TEST_F(DnsmasqTest, AnswersOurQueries) {
  uint16_t id = 100;
  // ASSERT macros cannot be used in a lambda that returns a value, so a failure is recorded with
  // EXPECT and an empty Message comes back. The callers' checks on the answer count then end the
  // test before indexing.
  auto ask = [&](std::string_view name, Type t) -> Message {
    auto query = MakeQuery(++id, name, t);
    auto reply = Exchange(query);
    EXPECT_TRUE(reply) << name;
    if (!reply) return {};
    auto m = Parse(*reply);
    EXPECT_TRUE(m) << name << ": " << m.error().Message();
    if (!m) return {};
    EXPECT_TRUE(m->header.response);
    EXPECT_EQ(m->questions, Parse(query)->questions);  // echoed as asked, case included
    return *m;
  };

  // The --address option also covers names below example.test, so this one gets 192.0.2.1.
  auto a = ask("WWW.example.test", Type::kA);
  ASSERT_EQ(a.answers.size(), 1u);
  EXPECT_EQ(std::get<AData>(a.answers[0].data).addr, (std::array<uint8_t, 4>{192, 0, 2, 1}));
  EXPECT_EQ(a.answers[0].header.ttl, 300u);
  ASSERT_FALSE(a.additionals.empty());  // dnsmasq answers EDNS with EDNS
  EXPECT_EQ(a.additionals.back().header.type, Type::kOPT);

  auto aaaa = ask("example.test", Type::kAAAA);
  ASSERT_EQ(aaaa.answers.size(), 1u);
  // 2001:db8::1 starts with bytes 20 01 and ends with 01, hence indexes 1 and 15.
  EXPECT_EQ(std::get<AAAAData>(aaaa.answers[0].data).addr[1], 0x01);
  EXPECT_EQ(std::get<AAAAData>(aaaa.answers[0].data).addr[15], 0x01);

  auto chain = ask("alias.records.test", Type::kA);
  // The CNAME comes first, then the A record of its target.
  ASSERT_EQ(chain.answers.size(), 2u);
  EXPECT_EQ(std::get<CNAMEData>(chain.answers[0].data).target.String(), "host.records.test.");
  EXPECT_EQ(std::get<AData>(chain.answers[1].data).addr, (std::array<uint8_t, 4>{192, 0, 2, 7}));

  auto txt = ask("txt.records.test", Type::kTXT);
  ASSERT_EQ(txt.answers.size(), 1u);
  EXPECT_EQ(std::get<TXTData>(txt.answers[0].data).texts,
            (std::vector<std::string>{"hello world", "second"}));

  auto mx = ask("mx.records.test", Type::kMX);
  ASSERT_EQ(mx.answers.size(), 1u);
  EXPECT_EQ(std::get<MXData>(mx.answers[0].data), (MXData{10, N("mail.records.test")}));

  auto srv = ask("_sip._udp.records.test", Type::kSRV);
  ASSERT_EQ(srv.answers.size(), 1u);
  // dnsmasq's option lists target, port, priority, weight; SRVData starts with priority and
  // weight, so "5060,1,2" becomes 1, 2, 5060.
  EXPECT_EQ(std::get<SRVData>(srv.answers[0].data), (SRVData{1, 2, 5060, N("sip.records.test")}));

  auto ptr = ask("7.2.0.192.in-addr.arpa", Type::kPTR);
  ASSERT_EQ(ptr.answers.size(), 1u);
  EXPECT_EQ(std::get<PTRData>(ptr.answers[0].data).ptr.String(), "host.records.test.");

  // --local makes dnsmasq answer for records.test itself, so an unknown name there is a name
  // error.
  auto nx = ask("missing.records.test", Type::kA);
  EXPECT_EQ(nx.header.rcode, RCode::kNameError);
  EXPECT_TRUE(nx.answers.empty());
}

TEST_F(DnsmasqTest, AnswersOverTCPWithLengthFraming) {
  Socket s(SOCK_STREAM);
  sockaddr_in to = Loopback(port_);
  ASSERT_EQ(connect(s.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // Two queries on one connection, written together.
  Bytes stream = *FrameTCP(MakeQuery(7, "example.test", Type::kA));
  Bytes second = *FrameTCP(MakeQuery(8, "example.test", Type::kAAAA));
  stream.insert(stream.end(), second.begin(), second.end());
  ASSERT_EQ(write(s.fd(), stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));

  Bytes buffered;
  std::vector<Message> replies;
  // TCP keeps no message boundaries: one read may hold half a reply or both. If it holds one and a
  // half, the inner loop takes the first and leaves the rest buffered for the next read. Five
  // silent seconds end the loop, and the count below fails.
  while (replies.size() < 2 && s.Readable(5000)) {
    uint8_t chunk[4096];
    ssize_t n = read(s.fd(), chunk, sizeof chunk);
    ASSERT_GT(n, 0);
    buffered.insert(buffered.end(), chunk, chunk + n);
    while (auto frame = SplitTCPFrame(buffered)) {
      auto m = Parse(frame->message);
      ASSERT_TRUE(m) << m.error().Message();
      replies.push_back(*m);
      buffered.erase(buffered.begin(), buffered.begin() + frame->consumed);
    }
  }
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].header.id, 7);
  EXPECT_EQ(replies[1].header.id, 8);
  EXPECT_EQ(replies[1].answers.at(0).header.type, Type::kAAAA);
}

}  // namespace
}  // namespace velto::dnsmsg
