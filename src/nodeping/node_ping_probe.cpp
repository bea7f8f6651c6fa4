// One address's probes: the ICMP echo exchange on a raw socket, the reasons a probe fails for and
// the texts the run logs about them.
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>

#include "apiutil/net.h"
#include "base/asio_context.h"
#include "base/format.h"
#include "base/unicode.h"
#include "controldns/dialer.h"
#include "nodeping/node_ping.h"
#include "sensitive/sensitive.h"

namespace velto::nodeping {

namespace {

using asio::ip::address;
using asio::ip::icmp;

constexpr int kProtocolICMP = 1;
constexpr int kProtocolICMPv6 = 58;
// Counted in bytes of the finished detail text, after redaction and separator replacement.
constexpr size_t kFailureDetailLimit = 96;

// One counter for every probe of the process, so that concurrent runs never reuse a sequence
// number while their replies may still arrive.
std::atomic<uint32_t> g_sequence{0};

// Orders failure reasons so that defaultPingNode can report one for several failed probes; a
// higher rank wins. An end of the run outranks a silent target, and a silent target outranks an
// unclassified error. An unknown reason gets 0 and so displaces none of the listed ones.
int ReasonRank(std::string_view reason) {
  if (reason == "canceled" || reason == "deadline") return 4;
  if (reason == "open") return 3;
  if (reason == "timeout") return 2;
  if (reason == "error") return 1;
  return 0;
}

// Owns one raw ICMP socket and sends a node's probes through it one after another. The clock is
// held by reference and has to outlive the session.
class packetNodePingSession final : public nodePingSession {
 public:
  packetNodePingSession(icmp::socket sock, int protocol, Clock& clock)
      : conn_(std::move(sock)), protocol_(protocol), clock_(clock) {}
  asio::awaitable<Result<Duration>> Ping(Context ctx, address addr, uint16_t id,
                                         uint16_t seq) override {
    // After Close the socket is gone, so a late Ping gets an error instead of dereferencing an
    // empty optional.
    if (!conn_) co_return Fail(errNodePingUnavailable);
    // The probe keeps a reference to the socket while it is suspended, so the session must be
    // neither closed nor destroyed until Ping has finished.
    co_return co_await pingOncePacket(std::move(ctx), *conn_, protocol_, datagram_, addr, id, seq,
                                      clock_);
  }
  Status Close() override {
    if (!conn_) return {};
    boost::system::error_code ec;
    conn_->close(ec);
    // Dropped even when close reports an error, which makes a second Close return success without
    // touching the socket.
    conn_.reset();
    if (ec) return Fail(Error::FromCode(ec));
    return {};
  }

 private:
  std::optional<icmp::socket> conn_;
  int protocol_;
  bool datagram_ = false;  // raw sockets here
  Clock& clock_;
};

}  // namespace

// ---- messages ----

void nodePingRandom(std::span<uint8_t> out) {
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from the bytes already filled until the span is full. An empty span returns at once.
  size_t n = 0;
  while (n < out.size()) {
    const ssize_t got = ::getrandom(out.data() + n, out.size() - n, 0);
    if (got > 0) n += static_cast<size_t>(got);
  }
}

// Builds the 8-byte echo header followed by the payload: type (128 for IPv6, 8 for IPv4), code 0,
// a zeroed checksum, then identifier and sequence in network byte order. The checksum bytes must
// be zero while the sum is taken.
std::vector<uint8_t> nodePingEchoRequest(bool ipv6, uint16_t id, uint16_t seq,
                                         std::span<const uint8_t> payload) {
  std::vector<uint8_t> m = {static_cast<uint8_t>(ipv6 ? 128 : 8),
                            0,
                            0,
                            0,
                            static_cast<uint8_t>(id >> 8),
                            static_cast<uint8_t>(id),
                            static_cast<uint8_t>(seq >> 8),
                            static_cast<uint8_t>(seq)};
  m.insert(m.end(), payload.begin(), payload.end());
  if (!ipv6) {
    // ICMPv6's checksum covers a pseudo-header only the kernel knows: it fills that one in.
    uint32_t sum = 0;
    // Adds the message up as big-endian 16-bit words; an odd last byte counts as the high half of
    // a word. With id 0x1234, seq 1 and no payload, 0x0800 + 0x0000 + 0x1234 + 0x0001 = 0x1A35,
    // whose complement 0xE5CA is stored as E5 CA.
    for (size_t i = 0; i < m.size(); i += 2) {
      sum += static_cast<uint32_t>(m[i]) << 8 | (i + 1 < m.size() ? m[i + 1] : 0);
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    const uint16_t ck = static_cast<uint16_t>(~sum);
    m[2] = static_cast<uint8_t>(ck >> 8);
    m[3] = static_cast<uint8_t>(ck);
  }
  return m;
}

std::span<const uint8_t> nodePingICMPPayload(int protocol, std::span<const uint8_t> packet) {
  // An IPv4 raw socket delivers the IP header before the ICMP message, while an ICMPv6 one does
  // not. Data that does not look like an IPv4 packet is taken to be the bare message.
  if (protocol != kProtocolICMP || packet.size() < 20 || (packet[0] >> 4) != 4) return packet;
  // The low nibble counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes, 0x46 gives 24
  // because of options.
  const size_t ihl = static_cast<size_t>(packet[0] & 0x0F) * 4;
  // An impossible header length yields an empty span, which nodePingReplyMatches then rejects by
  // its size.
  if (ihl < 20 || ihl > packet.size()) return {};
  return packet.subspan(ihl);
}

bool nodePingReplyMatches(int protocol, std::span<const uint8_t> icmp_msg, uint16_t id,
                          uint16_t seq, std::span<const uint8_t> payload) {
  // The exact length is required first, which also keeps the header reads and the payload
  // comparison below inside the message.
  if (icmp_msg.size() != 8 + payload.size()) return false;
  // Echo replies have type 129 in ICMPv6 and 0 in ICMPv4. The request types differ from these, so
  // a request seen on the socket, such as our own to a loopback address, does not count as an
  // answer.
  const uint8_t want = protocol == kProtocolICMPv6 ? 129 : 0;
  return icmp_msg[0] == want && (icmp_msg[4] << 8 | icmp_msg[5]) == id &&
         (icmp_msg[6] << 8 | icmp_msg[7]) == seq &&
         std::equal(payload.begin(), payload.end(), icmp_msg.begin() + 8);
}

// Both sides go through Unmap, so an address in its IPv4-mapped IPv6 form still equals the plain
// IPv4 one.
bool nodePingPeerMatches(const address& from, const address& target) {
  return controldns::Unmap(from) == controldns::Unmap(target);
}

// Takes the earlier of the probe's own timeout and the context's deadline, so a probe cannot
// outlast the run it belongs to.
MonoTime nodePingDeadline(const Context& ctx, Clock& clock) {
  MonoTime d = clock.Monotonic() + kNodePingProbeTimeout;
  if (std::optional<MonoTime> c = ctx.Deadline(); c && *c < d) d = *c;
  return d;
}

// Truncates to whole milliseconds but reports at least 1: 0.4 ms becomes 1 and 12.9 ms becomes 12.
// A measured result therefore cannot be mistaken for zero.
int64_t nodePingMS(Duration rtt) {
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count());
}

// ---- one probe ----

asio::awaitable<Result<Duration>> pingOncePacket(Context ctx, icmp::socket& sock, int protocol,
                                                 bool /*datagram*/, address addr, uint16_t id,
                                                 uint16_t seq, Clock& clock) {
  std::array<uint8_t, kNodePingPayloadSize> payload;
  // Fresh random bytes per probe: a reply has to echo them, so matching does not rest on the
  // identifier and sequence alone.
  nodePingRandom(payload);
  const std::vector<uint8_t> msg =
      nodePingEchoRequest(protocol == kProtocolICMPv6, id, seq, payload);
  // The deadline is fixed once, before sending. Unrelated packets received in the loop below
  // therefore do not extend the wait.
  auto [rctx, cancel] = Context::WithDeadline(ctx, nodePingDeadline(ctx, clock), clock);
  const MonoTime start = clock.Monotonic();
  // ICMP has no ports, hence the 0. The address is unmapped so that its family agrees with the
  // socket chosen in openNodePingSession.
  const icmp::endpoint to(controldns::Unmap(addr), 0);
  Result<size_t> sent =
      co_await Bind(rctx, sock.async_send_to(asio::buffer(msg), to, asio::deferred));
  if (!sent) {
    cancel();
    co_return Fail(sent.error());
  }
  std::vector<uint8_t> buf(kNodePingReadBuffer);
  icmp::endpoint from;
  // A raw socket also receives ICMP traffic meant for other probes and programs, so packets that
  // do not match are skipped until the right reply, an error or the deadline ends the loop.
  for (;;) {
    Result<size_t> n =
        co_await Bind(rctx, sock.async_receive_from(asio::buffer(buf), from, asio::deferred));
    if (!n) {
      cancel();
      co_return Fail(n.error());
    }
    // The sender is checked before the contents, which drops packets from other hosts without
    // parsing them.
    if (!nodePingPeerMatches(from.address(), addr)) continue;
    if (!nodePingReplyMatches(protocol, nodePingICMPPayload(protocol, std::span(buf.data(), *n)),
                              id, seq, payload)) {
      continue;
    }
    cancel();
    co_return clock.Monotonic() - start;
  }
}

asio::awaitable<Result<std::unique_ptr<nodePingSession>>> openNodePingSession(
    Context ctx, std::shared_ptr<apiutil::NetworkDialer> dialer, std::optional<address> addr,
    Clock& clock) {
  if (Error e = ctx.Err()) co_return Fail(e);
  if (!addr)
    co_return Fail(errors::Errorf("%w: invalid node ping address", errNodePingUnavailable));
  // The family is decided on the unmapped address, so an IPv4-mapped target gets an IPv4 socket;
  // pingOncePacket unmaps the destination in the same way.
  const bool v4 = controldns::Unmap(*addr).is_v4();
  auto ex = co_await asio::this_coro::executor;
  Result<icmp::socket> sock = controldns::ListenPacket(
      dialer, ctx, ex, v4 ? "ip4:icmp" : "ip6:ipv6-icmp", v4 ? "0.0.0.0" : "::");
  if (!sock) co_return Fail(errors::Errorf("open windows node ping socket: %w", sock.error()));
  co_return std::make_unique<packetNodePingSession>(std::move(*sock),
                                                    v4 ? kProtocolICMP : kProtocolICMPv6, clock);
}

// Runs all probes of one node over a single session and returns the fastest round trip. One
// success is enough for an ok outcome; failures are reported only if no probe succeeded.
asio::awaitable<nodePingOutcome> defaultPingNode(Context ctx,
                                                 std::shared_ptr<apiutil::NetworkDialer> dialer,
                                                 std::optional<address> addr,
                                                 std::vector<nodePingRef> refs, Clock& clock) {
  nodePingOutcome out;
  out.target = {addr, refs};
  if (!addr) {
    out.reason = "invalid";
    co_return out;
  }
  Clock& c = clock;
  Result<std::unique_ptr<nodePingSession>> sess =
      co_await openNodePingSession(ctx, std::move(dialer), addr, c);
  if (!sess) {
    out.reason = nodePingOpenFailureReason(ctx);
    out.err = sess.error();
    co_return out;
  }
  std::optional<Duration> best;
  std::string reason;
  Error kept;
  // A random identifier per node: a fixed one (the process id) is easy to guess.
  uint8_t idb[2];
  nodePingRandom(idb);
  const uint16_t id = static_cast<uint16_t>(idb[0] << 8 | idb[1]);
  for (int i = 0; i < kNodePingProbes; ++i) {
    // The low 16 bits of the shared counter go on the wire: the first probe of the process gets 1
    // and the 65536th wraps to 0.
    const uint16_t seq = static_cast<uint16_t>(g_sequence.fetch_add(1) + 1);
    // Each probe gets its own timeout, so a lost reply uses up just its share of time and the next
    // probe still runs.
    auto [pctx, cancel] = Context::WithTimeout(ctx, kNodePingProbeTimeout, c);
    Result<Duration> rtt = co_await (*sess)->Ping(pctx, *addr, id, seq);
    if (rtt) {
      if (!best || *rtt < *best) best = *rtt;
    } else {
      std::string r = nodePingProbeFailureReason(pctx, rtt.error());
      // The comparison is strict, so among equal ranks the first failure and its error stay. For
      // error, timeout, timeout the outcome is the first timeout with the error that came with it.
      if (reason.empty() || ReasonRank(r) > ReasonRank(reason)) {
        reason = r;
        kept = rtt.error();
      }
    }
    // Must follow nodePingProbeFailureReason, which reads the state of pctx; cancelling earlier
    // would make a closed connection look like a canceled run.
    cancel();
  }
  (void)(*sess)->Close();
  if (best) {
    out.ok = true;
    out.result = {controldns::Unmap(*addr), refs, nodePingMS(*best)};
    co_return out;
  }
  // The fallback covers a loop in which no probe ran and no reason was recorded.
  out.reason = reason.empty() ? "error" : reason;
  out.err = kept;
  co_return out;
}

// The dialer is captured as a shared pointer and copied into every call, so a running probe does
// not depend on the returned function staying alive. The clock goes on by reference and must
// outlive the coroutine.
pingNodeFunc icmpPingNode(std::shared_ptr<apiutil::NetworkDialer> dialer) {
  return [dialer](Context ctx, std::optional<address> addr, std::vector<nodePingRef> refs,
                  Clock* clock) {
    // The node ping always hands its own clock.
    return defaultPingNode(std::move(ctx), dialer, addr, std::move(refs), RequiredClock(clock));
  };
}

// Ignores the flag and hands out the no-op gate.
std::shared_ptr<nodePingTargetGate> newPlatformNodePingTargetGate(bool) {
  return std::make_shared<noopNodePingTargetGate>();
}

// ---- reasons ----

std::string nodePingContextFailureReason(const Context& ctx) {
  Error e = ctx.Err();
  if (errors::Is(e, ErrCanceled)) return "canceled";
  if (errors::Is(e, ErrDeadlineExceeded)) return "deadline";
  return "error";
}

// Blames the ended context before the socket: an open that failed because the run was canceled is
// not reported as "open".
std::string nodePingOpenFailureReason(const Context& ctx) {
  return ctx.Done() ? nodePingContextFailureReason(ctx) : "open";
}

// The error itself is judged first and the probe's context second. An expired probe is called
// "timeout" here, even if the run's own deadline caused it, whereas "deadline" comes from
// nodePingContextFailureReason.
std::string nodePingProbeFailureReason(const Context& probe_ctx, const Error& err) {
  if (!err) return "error";
  if (errors::Is(err, ErrDeadlineExceeded) ||
      errors::CodeOf(err) == std::make_error_code(std::errc::timed_out)) {
    return "timeout";
  }
  if (errors::Is(err, ErrCanceled)) return "canceled";
  Error pe = probe_ctx.Err();
  if (errors::Is(pe, ErrDeadlineExceeded)) return "timeout";
  // Cancelling can surface as a closed connection. Without a canceled context the same error stays
  // a plain "error".
  if (errors::Is(pe, ErrCanceled) && errors::Is(err, ErrClosedConnection)) return "canceled";
  return "error";
}

// ---- log texts ----

std::string nodePingTargetSample(const nodePingTarget& t) {
  if (!t.addr) return "invalid";
  std::string s = sensitive::RedactHost(t.addr->to_string());
  // Only the first reference names the node; the host part is redacted before it reaches the log.
  if (!t.refs.empty()) {
    std::string id = unicode::TrimSpace(t.refs.front().nodeID);
    if (!id.empty()) s = Sprintf("%s(%s)", s, id);
  }
  return s;
}

std::string nodePingFailureDetail(const Error& err) {
  if (!err) return "";
  // Redaction sees the whole message, before the cut below could split something it has to
  // recognise.
  std::string d = unicode::TrimSpace(sensitive::RedactText(err.Message()));
  // Commas separate samples and spaces separate fields in nodePingFailuresText, so neither may
  // remain in a detail: "no route, retry" becomes "no_route;_retry".
  for (char& c : d) {
    if (c == '\t' || c == '\r' || c == '\n' || c == ',' || c == '|') {
      c = ';';
    } else if (c == ' ') {
      c = '_';
    }
  }
  if (d.size() > kFailureDetailLimit) d.resize(kFailureDetailLimit);
  return d;
}

std::string nodePingFailureSample(const nodePingOutcome& o) {
  std::string s = nodePingTargetSample(o.target);
  std::string d = nodePingFailureDetail(o.err);
  if (!d.empty()) s += ":err=" + d;
  return s;
}

void nodePingStats::RecordFailure(const nodePingOutcome& o) {
  std::string reason = unicode::TrimSpace(o.reason);
  if (reason.empty()) reason = "error";
  ++failed;
  ++failures[reason];
  std::vector<std::string>& s = samples[reason];
  // The count goes on rising, but only the first kNodePingSamples failures of a reason keep a
  // text, which bounds the log line.
  if (s.size() < kNodePingSamples) s.push_back(nodePingFailureSample(o));
}

// Writes space-separated fields, for instance "open=1 samples_open=a timeout=2
// samples_timeout=b,c". The samples are sorted in a copy, so the order in which probes ended does
// not show.
std::string nodePingFailuresText(const nodePingStats& stats) {
  if (stats.failed == 0) return "";
  std::string out;
  for (const auto& [reason, count] : stats.failures) {  // a map: sorted by reason
    if (!out.empty()) out += ' ';
    out += Sprintf("%s=%d", reason, count);
    auto it = stats.samples.find(reason);
    if (it == stats.samples.end() || it->second.empty()) continue;
    std::vector<std::string> sorted = it->second;
    std::sort(sorted.begin(), sorted.end());
    std::string joined;
    for (const auto& s : sorted) joined += (joined.empty() ? "" : ",") + s;
    out += Sprintf(" samples_%s=%s", reason, joined);
  }
  return out;
}

// ---- progress ----

namespace {
// Targets with the same address share one key, and all targets without an address share "invalid";
// Start and Finish treat each such group as one target.
std::string TargetKey(const nodePingTarget& t) {
  return t.addr ? t.addr->to_string() : std::string("invalid");
}
}  // namespace

void nodePingProgress::Start(const nodePingTarget& t) {
  std::lock_guard lk(mu_);
  started_[TargetKey(t)] = t;
}

// The entry in started_ stays; Unfinished works out the difference, so Finish may even come before
// Start.
void nodePingProgress::Finish(const nodePingTarget& t) {
  std::lock_guard lk(mu_);
  finished_.insert(TargetKey(t));
}

std::pair<size_t, std::vector<std::string>> nodePingProgress::Unfinished(size_t limit) {
  std::lock_guard lk(mu_);
  size_t count = 0;
  std::vector<std::string> samples;
  for (const auto& [key, t] : started_) {
    if (finished_.contains(key)) continue;
    // Counts every unfinished target, while the limit bounds just the samples; a limit of 0 gives
    // the count alone.
    ++count;
    if (samples.size() < limit) samples.push_back(nodePingTargetSample(t));
  }
  std::sort(samples.begin(), samples.end());
  return {count, samples};
}

}  // namespace velto::nodeping
