// The UDP candidate probes: a DNS query for the root name sent through a candidate's UDP relay to
// the configured DNS server. The failure probe (a session on the preferred candidate stayed
// silent) asks the preferred candidate first and then every candidate; another candidate that
// answers while the preferred one still has no reply becomes preferred. The TCP switch probe asks
// the new TCP candidate; when it answers, UDP follows TCP. Both exist over raw sockets with the
// legacy packet codec and over datagram sessions of a candidate dialer (the v36 form).
//
// At most one run per client: a failure probe starts only when none runs, a TCP switch probe
// replaces the one that runs. A run's tasks are children of its coordinator in one TaskGroup: they
// report to it only through its reply queue, and it waits for all of them before it ends. A task
// that throws ends the run (the group's context is the run's) as a failure of the probe, which
// the coordinator logs instead of a probe that found no answer.
#include <sys/random.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>

#include "base/asio_context.h"
#include "base/format.h"
#include "base/task_group.h"
#include "bytepool/bytepool.h"
#include "dnsmsg/dnsmsg.h"
#include "engine/veltosocks/client.h"
#include "engine/veltosocks/udp_conn.h"
#include "engine/veltosocks/udp_upstream.h"
#include "sockets/socketerr/socketerr.h"

namespace velto::veltosocks {

namespace asio = boost::asio;

namespace {

constexpr size_t kProbeReadBuffer = 64 * 1024;

uint16_t RandomID() {
  // From the system's cryptographic source: a predictable identifier lets a host on the path
  // answer the probe in the node's place.
  uint8_t b[2] = {};
  size_t n = 0;
  while (n < sizeof b) {
    const ssize_t got = ::getrandom(b + n, sizeof b - n, 0);
    if (got > 0) n += static_cast<size_t>(got);
  }
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

}  // namespace

std::vector<uint8_t> newUDPProbeQuery() {
  uint16_t id = RandomID();
  return {static_cast<uint8_t>(id >> 8),
          static_cast<uint8_t>(id),
          0x01,
          0x00,
          0x00,
          0x01,
          0x00,
          0x00,
          0x00,
          0x00,
          0x00,
          0x00,
          0x00,
          0x00,
          0x02,
          0x00,
          0x01};
}

bool udpProbeAnswered(const cipher::UDPPacketCodec& codec, std::span<const uint8_t> query,
                      std::span<const uint8_t> packet) {
  Result<std::vector<uint8_t>> plain = codec.Decrypt(packet);
  if (!plain) return false;
  Result<protocol::ParsedTargetAddr> from = protocol::ParseTargetAddr(*plain);
  if (!from) return false;
  std::span<const uint8_t> rest = std::span<const uint8_t>(*plain).subspan(from->consumed);
  return query.size() >= 2 && rest.size() >= 12 && rest[0] == query[0] && rest[1] == query[1] &&
         (rest[2] & 0x80) != 0;
}

bool datagramProbeAnswered(std::span<const uint8_t> query, std::span<const uint8_t> payload) {
  if (query.size() < 12) return false;
  Result<dnsmsg::Message> m = dnsmsg::Parse(payload);
  if (!m) return false;
  uint16_t id = static_cast<uint16_t>(query[0] << 8 | query[1]);
  if (!m->header.response || m->header.opcode != 0 || m->header.id != id) return false;
  if (m->questions.empty()) return m->header.rcode != dnsmsg::RCode::kSuccess;
  if (m->questions.size() != 1) return false;
  const dnsmsg::Question& q = m->questions[0];
  return q.name.IsRoot() && q.type == dnsmsg::Type::kNS && q.cls == dnsmsg::Class::kIN;
}

// The probes' coordinators, attempts and readers. Members of Client so they reach its UDP state;
// every coroutine takes what it needs as parameters (copied into its frame).
struct clientImpl::udpProbeRun {
  using Replies =
      asio::experimental::concurrent_channel<void(boost::system::error_code, udpProbeReply)>;

  // One v36 attempt's open session, for the coordinator's second send.
  struct Leg {
    std::mutex mu;
    std::shared_ptr<datagram::Session> session;
    void Set(std::shared_ptr<datagram::Session> s) {
      std::lock_guard l(mu);
      session = std::move(s);
    }
    std::shared_ptr<datagram::Session> Get() {
      std::lock_guard l(mu);
      return session;
    }
  };

  // Puts a reply into the queue unless ctx ends first.
  static asio::awaitable<void> publish(Context ctx, Replies& q, udpProbeReply r) {
    // g++ 12 mishandles braced temporaries inside co_await expressions: name them first.
    boost::system::error_code ok;
    (void)co_await Bind(ctx, q.async_send(ok, std::move(r), asio::deferred));
  }

  // An answer from pick's candidate: counted as a reply of that candidate, then published.
  static asio::awaitable<void> publishAnswer(clientImpl& c, Context ctx, Replies& q,
                                             udpUpstreamPick pick) {
    c.udp_.received(pick);
    udpProbeReply r{pick.candidate, true, {}};
    co_await publish(std::move(ctx), q, std::move(r));
  }

  static asio::awaitable<Result<udpProbeReply>> next(const Context& ctx, Replies& q) {
    co_return co_await Bind(ctx, q.async_receive(asio::deferred));
  }

  // Joins the run's tasks: their failure (a task that threw) is the probe's, logged here.
  static asio::awaitable<bool> joinTasks(clientImpl& c, TaskGroup& tasks) {
    Error failed = co_await tasks.Wait();
    if (failed) c.udpDebug(Sprintf("veltosocks udp probe failed: %v", failed));
    co_return !failed;
  }

  struct Sealed {
    cipher::UDPPacketCodec codec;
    std::vector<uint8_t> query;
    std::vector<uint8_t> datagram;
  };
  static Result<cipher::UDPPacketCodec> codecOf(const clientImpl& c) {
    return cipher::UDPPacketCodec::New(c.cfg_->Method, c.cfg_->UDPSessionKey);
  }
  // The probe datagram: the probe target's address and the query, sealed as one datagram.
  static Result<Sealed> seal(const clientImpl& c, cipher::UDPPacketCodec codec) {
    Sealed s{std::move(codec), newUDPProbeQuery(), {}};
    Result<std::vector<uint8_t>> header = protocol::PackTargetAddr(c.udp_probe_->target);
    if (!header) return Fail(header.error());
    std::span<const uint8_t> parts[] = {*header, s.query};
    Result<std::vector<uint8_t>> sealed = s.codec.EncryptParts(parts);
    if (!sealed) return Fail(sealed.error());
    s.datagram = std::move(*sealed);
    return s;
  }

  // ---- legacy ----

  // Reads until a datagram answers the query (counted for the candidate), a hard error (an
  // unanswered reply) or any other error (no reply: the socket was closed at the end of the run).
  static asio::awaitable<void> readUDPProbe(clientImpl& c, Context ctx,
                                            std::shared_ptr<UDPConn> conn, udpUpstreamPick pick,
                                            cipher::UDPPacketCodec codec,
                                            std::vector<uint8_t> query, Replies& q) {
    bytepool::Buffer buf = bytepool::LegacyLargePool().Acquire(kProbeReadBuffer);
    for (;;) {
      Result<size_t> n = co_await conn->Read(ctx, buf.span());
      if (!n) {
        if (hardUDPSocketError(n.error())) {
          udpProbeReply r{pick.candidate, false, {}};
          co_await publish(ctx, q, std::move(r));
        }
        co_return;
      }
      if (udpProbeAnswered(codec, query, buf.span().first(*n))) {
        co_await publishAnswer(c, ctx, q, pick);
        co_return;
      }
    }
  }

  struct LegacyRun {
    clientImpl& c;
    TaskGroup& readers;
    Context run;  // the readers' group's
    udpUpstreamPick p;
    Sealed sealed;
    Replies replies;
    std::vector<std::shared_ptr<UDPConn>> sockets;  // touched only by the coordinator
  };

  // Dials candidate i, starts its reader and sends the probe; the send's (or dial's) error.
  static asio::awaitable<Error> sendTo(LegacyRun& r, int i, Context ctx) {
    Result<std::shared_ptr<UDPConn>> conn =
        co_await r.c.dialUDPCandidate(ctx, r.c.cfg_->ServerCandidates[i]);
    if (!conn) co_return conn.error();
    r.sockets.push_back(*conn);
    udpUpstreamPick pick{i, r.p.revision, r.p.networkGeneration};
    (void)r.readers.Spawn(
        asio::make_strand(r.c.ex_),
        readUDPProbe(r.c, r.run, *conn, pick, r.sealed.codec, r.sealed.query, r.replies));
    Result<size_t> n = co_await (*conn)->Write(ctx, r.sealed.datagram);
    co_return n ? Error() : n.error();
  }

  // Whether the run ended without any answer.
  static asio::awaitable<bool> legacyFailurePhases(LegacyRun& r, uint64_t baseline) {
    clientImpl& c = r.c;
    const int n = static_cast<int>(c.cfg_->ServerCandidates.size());
    const int P = r.p.candidate;
    {
      auto [phase1, phase1_cancel] =
          Context::WithTimeout(r.run, c.udp_probe_->timeout / 2, *c.clock_);
      Error err = co_await sendTo(r, P, phase1);
      bool phase2 = static_cast<bool>(err);
      if (err && !hardUDPSocketError(err)) {
        c.udpDebug(Sprintf("veltosocks udp probe aborted candidate=%s kind=%s",
                           c.udpCandidateText(P), socketErrorKind(err)));
        phase1_cancel();
        co_return false;
      }
      if (!phase2) {
        Result<udpProbeReply> got = co_await next(phase1, r.replies);
        if (got && got->answered) {
          c.udpDebug(Sprintf("veltosocks udp probe preferred answered candidate=%s",
                             c.udpCandidateText(P)));
          phase1_cancel();
          co_return false;
        }
        if (!got && r.run.Err()) {
          phase1_cancel();
          co_return false;
        }
      }
      phase1_cancel();
    }
    if (!r.sockets.empty()) (void)co_await r.sockets.front()->Write(r.run, r.sealed.datagram);
    for (int k = 1; k < n; ++k) {
      int i = (P + k) % n;
      if (Error err = co_await sendTo(r, i, r.run)) {
        c.udpDebug(Sprintf("veltosocks udp probe candidate=%s failed kind=%s",
                           c.udpCandidateText(i), socketErrorKind(err)));
      }
    }
    Result<udpProbeReply> got;
    for (;;) {
      got = co_await next(r.run, r.replies);
      if (!got) co_return true;
      if (got->answered) break;
    }
    if (got->candidate == P) {
      c.udpDebug(
          Sprintf("veltosocks udp probe preferred answered candidate=%s", c.udpCandidateText(P)));
      co_return false;
    }
    if (confirmUDPFailureProbe(c, r.run, got->candidate, r.p, baseline)) {
      c.udpSwitched(got->candidate, "probe");
    } else {
      c.udpDebug(Sprintf("veltosocks udp probe superseded candidate=%s", c.udpCandidateText(P)));
    }
    co_return false;
  }

  static asio::awaitable<void> runUDPProbe(clientImpl& c, Context run, udpUpstreamPick p,
                                           uint64_t baseline, std::string trigger) {
    if (c.udp_datagram_probes_) {
      co_await runDatagramUDPProbe(c, run, c, p, baseline, trigger);
      co_return;
    }
    const int n = static_cast<int>(c.cfg_->ServerCandidates.size());
    c.udpDebug(Sprintf("veltosocks udp probe start candidate=%s trigger=%s",
                       c.udpCandidateText(p.candidate), trigger));
    Result<cipher::UDPPacketCodec> codec = codecOf(c);
    if (!codec) {
      c.udpDebug(Sprintf("veltosocks udp probe codec failed: %v", codec.error()));
      co_return;
    }
    Result<Sealed> sealed = seal(c, std::move(*codec));
    if (!sealed) co_return;
    TaskGroup readers(run);
    LegacyRun r{c,
                readers,
                readers.context(),
                p,
                std::move(*sealed),
                Replies(c.ex_, static_cast<size_t>(n)),
                {}};
    const bool unanswered = co_await legacyFailurePhases(r, baseline);
    for (auto& s : r.sockets) (void)s->Close();
    if (co_await joinTasks(c, readers) && unanswered) {
      c.udpDebug(
          Sprintf("veltosocks udp probe unanswered candidate=%s", c.udpCandidateText(p.candidate)));
    }
  }

  static asio::awaitable<void> runUDPAffinityProbe(clientImpl& c, Context run, int T,
                                                   uint64_t tcpRevision, udpUpstreamPick udp) {
    if (c.udp_datagram_probes_) {
      co_await runDatagramUDPAffinityProbe(c, run, c, T, tcpRevision, udp);
      co_return;
    }
    c.udpDebug(Sprintf("veltosocks udp affinity probe start candidate=%s", c.udpCandidateText(T)));
    Result<cipher::UDPPacketCodec> codec = codecOf(c);
    if (!codec) co_return;
    Result<Sealed> sealed = seal(c, std::move(*codec));
    if (!sealed) co_return;
    Result<std::shared_ptr<UDPConn>> conn =
        co_await c.dialUDPCandidate(run, c.cfg_->ServerCandidates[T]);
    if (!conn) {
      c.udpDebug(Sprintf("veltosocks udp affinity probe failed candidate=%s kind=%s",
                         c.udpCandidateText(T), socketErrorKind(conn.error())));
      co_return;
    }
    Replies q(c.ex_, 1);
    if (Result<size_t> w = co_await (*conn)->Write(run, sealed->datagram); w) {
      // The reader ends on an answer, a hard error or the end of the run.
      udpUpstreamPick pick{T, udp.revision, udp.networkGeneration};
      co_await readUDPProbe(c, run, *conn, pick, sealed->codec, sealed->query, q);
    }
    (void)(*conn)->Close();
    affinityOutcome(c, run, T, tcpRevision, udp, q);
  }

  // ---- datagram sessions (v36) ----

  // Receives until the probe target answers the query (counted for the candidate) or an error
  // (an unanswered reply carrying it).
  static asio::awaitable<void> readDatagramProbe(clientImpl& c, Context ctx,
                                                 std::shared_ptr<datagram::Session> s,
                                                 udpUpstreamPick pick, std::vector<uint8_t> query,
                                                 Replies& q) {
    for (;;) {
      Result<datagram::Datagram> d = co_await s->Recv(ctx);
      if (!d) {
        udpProbeReply r{pick.candidate, false, d.error()};
        co_await publish(ctx, q, std::move(r));
        co_return;
      }
      if (d->from == c.udp_probe_->target && datagramProbeAnswered(query, d->payload)) {
        co_await publishAnswer(c, ctx, q, pick);
        co_return;
      }
    }
  }

  struct DatagramRun {
    clientImpl& c;
    datagram::CandidateDialer& dialer;
    TaskGroup& attempts;
    Context probe;  // the attempts' group's
    udpUpstreamPick p;
    std::vector<uint8_t> query;
    Replies replies;
    std::vector<Leg> legs;
  };

  static asio::awaitable<void> attempt(DatagramRun& r, int i, Context dial) {
    Result<std::shared_ptr<datagram::Session>> s =
        co_await r.dialer.OpenDatagramForCandidate(dial, i);
    if (!s) {
      udpProbeReply failed{i, false, s.error()};
      co_await publish(r.probe, r.replies, std::move(failed));
      co_return;
    }
    std::shared_ptr<datagram::Session> session = *s;
    // Closing the session ends its pending Recv when the probe ends.
    CancelRegistration reg = r.probe.OnCancel([session] { (void)session->Close(); });
    if (!dial.Err() && !r.probe.Err()) {
      r.legs[i].Set(session);
      Status st = co_await session->Send(dial, r.c.udp_probe_->target, r.query);
      if (!st) {
        udpProbeReply failed{i, false, st.error()};
        co_await publish(r.probe, r.replies, std::move(failed));
      } else {
        udpUpstreamPick pick{i, r.p.revision, r.p.networkGeneration};
        co_await readDatagramProbe(r.c, r.probe, session, pick, r.query, r.replies);
      }
      r.legs[i].Set(nullptr);
    }
    reg.Stop();
    (void)session->Close();
  }

  static void startAttempt(DatagramRun& r, int i, Context dial) {
    (void)r.attempts.Spawn(asio::make_strand(r.c.ex_), attempt(r, i, std::move(dial)));
  }

  // The preferred candidate's second send, on the session its first attempt opened.
  static asio::awaitable<void> sendAgain(DatagramRun& r, std::shared_ptr<datagram::Session> s) {
    (void)co_await s->Send(r.probe, r.c.udp_probe_->target, r.query);
  }

  static asio::awaitable<void> datagramFailurePhases(DatagramRun& r, uint64_t baseline) {
    clientImpl& c = r.c;
    const int n = static_cast<int>(c.cfg_->ServerCandidates.size());
    const int P = r.p.candidate;
    {
      auto [phase1, phase1_cancel] =
          Context::WithTimeout(r.probe, c.udp_probe_->timeout / 2, *c.clock_);
      startAttempt(r, P, phase1);
      for (;;) {
        Result<udpProbeReply> got = co_await next(phase1, r.replies);
        if (!got) {
          phase1_cancel();
          if (r.probe.Err()) co_return;
          break;
        }
        if (got->answered) {
          phase1_cancel();
          co_return;
        }
        if (hardUDPSocketError(got->err)) break;
        if (socketerr::Timeout(got->err)) continue;
        c.udpDebug(Sprintf("veltosocks udp probe aborted candidate=%s kind=%s",
                           c.udpCandidateText(P), socketErrorKind(got->err)));
        phase1_cancel();
        co_return;
      }
      phase1_cancel();
    }
    if (std::shared_ptr<datagram::Session> s = r.legs[P].Get()) {
      (void)r.attempts.Spawn(asio::make_strand(c.ex_), sendAgain(r, s));
    } else {
      startAttempt(r, P, r.probe);
    }
    for (int k = 1; k < n; ++k) startAttempt(r, (P + k) % n, r.probe);
    Result<udpProbeReply> got;
    for (;;) {
      got = co_await next(r.probe, r.replies);
      if (!got) co_return;
      if (got->answered) break;
    }
    if (got->candidate == P) co_return;
    if (confirmUDPFailureProbe(c, r.probe, got->candidate, r.p, baseline)) {
      c.udpSwitched(got->candidate, "probe");
    }
  }

  static asio::awaitable<void> runDatagramUDPProbe(clientImpl& c, Context run,
                                                   datagram::CandidateDialer& d, udpUpstreamPick p,
                                                   uint64_t baseline, std::string trigger) {
    const int n = static_cast<int>(c.cfg_->ServerCandidates.size());
    TaskGroup attempts(run);
    c.udpDebug(Sprintf("veltosocks udp probe start candidate=%s trigger=%s",
                       c.udpCandidateText(p.candidate), trigger));
    DatagramRun r{c,
                  d,
                  attempts,
                  attempts.context(),
                  p,
                  newUDPProbeQuery(),
                  Replies(c.ex_, static_cast<size_t>(n)),
                  std::vector<Leg>(static_cast<size_t>(n))};
    co_await datagramFailurePhases(r, baseline);
    attempts.Cancel();
    (void)co_await joinTasks(c, attempts);
  }

  static asio::awaitable<void> runDatagramUDPAffinityProbe(clientImpl& c, Context run,
                                                           datagram::CandidateDialer& d, int T,
                                                           uint64_t tcpRevision,
                                                           udpUpstreamPick udp) {
    Result<std::shared_ptr<datagram::Session>> s = co_await d.OpenDatagramForCandidate(run, T);
    if (!s) {
      c.udpDebug(Sprintf("veltosocks udp affinity probe failed candidate=%s kind=%s",
                         c.udpCandidateText(T), socketErrorKind(s.error())));
      co_return;
    }
    std::shared_ptr<datagram::Session> session = *s;
    CancelRegistration reg = run.OnCancel([session] { (void)session->Close(); });
    std::vector<uint8_t> query = newUDPProbeQuery();
    Replies q(c.ex_, 1);
    if (Status st = co_await session->Send(run, c.udp_probe_->target, query); st) {
      udpUpstreamPick pick{T, udp.revision, udp.networkGeneration};
      co_await readDatagramProbe(c, run, session, pick, query, q);
    }
    reg.Stop();
    (void)session->Close();
    affinityOutcome(c, run, T, tcpRevision, udp, q);
  }

  // ---- confirmations ----

  // The end of a TCP switch probe: an answer waiting in q moves UDP to the TCP candidate.
  static void affinityOutcome(clientImpl& c, const Context& run, int T, uint64_t tcpRevision,
                              const udpUpstreamPick& udp, Replies& q) {
    bool answered = false;
    (void)q.try_receive([&](boost::system::error_code, udpProbeReply r) { answered = r.answered; });
    if (answered && confirmUDPAffinity(c, run, T, tcpRevision, udp)) c.udpSwitched(T, "tcp");
  }

  static bool confirmUDPFailureProbe(clientImpl& c, const Context& ctx, int answered,
                                     const udpUpstreamPick& p, uint64_t baseline) {
    std::lock_guard l(c.udp_probe_->mu);
    if (ctx.Err() || c.udp_probe_->stopped) return false;
    return c.udp_.confirmProbe(answered, p.candidate, p.revision, p.networkGeneration, baseline);
  }

  static bool confirmUDPAffinity(clientImpl& c, const Context& ctx, int T, uint64_t tcpRevision,
                                 const udpUpstreamPick& udp) {
    std::lock_guard tl(c.tcp_mu_);
    if (T != c.tcp_preferred_ || tcpRevision != c.tcp_revision_) return false;
    std::lock_guard pl(c.udp_probe_->mu);
    if (ctx.Err() || c.udp_probe_->stopped) return false;
    return c.udp_.confirmAffinity(T, udp);
  }

  // Ends a run: a newer run keeps its own cancel.
  static void finish(clientImpl& c, uint64_t run, CancelFunc cancel) {
    {
      std::lock_guard l(c.udp_probe_->mu);
      if (c.udp_probe_->run == run) {
        c.udp_probe_->running = false;
        c.udp_probe_->cancel = CancelFunc();
      }
    }
    cancel();
  }

  // Starts a run's coordinator as a worker; finishes the run at once when the client is closing.
  template <typename Fn>
  static void start(clientImpl& c, uint64_t run, CancelFunc cancel, Fn body) {
    // A plain pointer: the client's destructor waits for its workers, and a worker holding the
    // last reference would wait for itself.
    clientImpl* self = &c;
    bool ok = c.workers_->Spawn(
        asio::make_strand(c.ex_),
        [self, run, cancel, body = std::move(body)](Context) -> asio::awaitable<void> {
          co_await body(*self);
          finish(*self, run, cancel);
        });
    if (!ok) finish(c, run, cancel);
  }
};

void clientImpl::startUDPProbe(int candidate, uint64_t revision, uint64_t generation,
                               std::string trigger) {
  if (!udpProbesOverUDP()) return;
  Context run;
  CancelFunc cancel;
  uint64_t number;
  uint64_t baseline;
  {
    std::lock_guard l(udp_probe_->mu);
    if (udp_probe_->running || udp_probe_->stopped) return;
    std::optional<uint64_t> b = udp_.probeBaseline(candidate, revision, generation);
    if (!b) return;
    baseline = *b;
    std::tie(run, cancel) = Context::WithTimeout(workers_->context(), udp_probe_->timeout, *clock_);
    number = ++udp_probe_->run;
    udp_probe_->cancel = cancel;
    udp_probe_->running = true;
  }
  udpUpstreamPick p{candidate, revision, generation};
  udpProbeRun::start(*this, number, cancel,
                     [run, p, baseline, trigger](clientImpl& c) -> asio::awaitable<void> {
                       co_await udpProbeRun::runUDPProbe(c, run, p, baseline, trigger);
                     });
}

void clientImpl::udpTCPSwitched(int candidate, uint64_t tcpRevision) {
  if (!udp_probe_) return;
  CancelFunc previous;
  Context run;
  CancelFunc cancel;
  uint64_t number;
  udpUpstreamPick udp;
  {
    std::lock_guard tl(tcp_mu_);
    if (candidate != tcp_preferred_ || tcpRevision != tcp_revision_) return;
    std::lock_guard pl(udp_probe_->mu);
    if (udp_probe_->stopped) return;
    udp = udp_.current();
    if (udp.candidate == candidate) return;
    if (udp_probe_->running) previous = udp_probe_->cancel;
    std::tie(run, cancel) = Context::WithTimeout(workers_->context(), udp_probe_->timeout, *clock_);
    number = ++udp_probe_->run;
    udp_probe_->cancel = cancel;
    udp_probe_->running = true;
  }
  previous();
  udpProbeRun::start(*this, number, cancel,
                     [run, candidate, tcpRevision, udp](clientImpl& c) -> asio::awaitable<void> {
                       co_await udpProbeRun::runUDPAffinityProbe(c, run, candidate, tcpRevision,
                                                                 udp);
                     });
}

void clientImpl::StopUDPProbes() {
  if (!udp_probe_) return;
  CancelFunc cancel;
  {
    std::lock_guard l(udp_probe_->mu);
    udp_probe_->stopped = true;
    if (udp_probe_->running) cancel = udp_probe_->cancel;
  }
  cancel();
}

void clientImpl::stopUDPProbe() {
  if (!udp_probe_) return;
  CancelFunc cancel;
  {
    std::lock_guard l(udp_probe_->mu);
    if (udp_probe_->running) cancel = udp_probe_->cancel;
  }
  cancel();
}

}  // namespace velto::veltosocks
