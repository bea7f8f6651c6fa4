// Finding or opening the client's UDP association, the handshake over UDP that makes one, and
// its start and close.
#include "engine/veltosocks/v36_association.h"

#include <sodium.h>
#include <sys/socket.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <random>

#include "base/asio_context.h"
#include "sockets/socketerr/socketerr.h"
#include "udpmtu/udpmtu.h"
#include "v36/frames.h"

namespace velto::veltosocks {

namespace asio = boost::asio;

namespace {

constexpr Duration kFirstRoundBase = std::chrono::seconds(1);
constexpr size_t kHelloFixed = 118;  // header 16, ephemeral key 32, hello 54, tag 16

// now + d, or the context's deadline when that is earlier.
MonoTime DeadlineWithin(const v36UDPHost& host, const Context& ctx, Duration d) {
  MonoTime at = AddSat(host.clock().Monotonic(), d);
  if (std::optional<MonoTime> c = ctx.Deadline(); c && *c < at) at = *c;
  return at;
}

struct Hello {
  v36::Handshake hs;
  std::vector<uint8_t> datagram;
};

// The hello datagram: a sealed header (association 0, flow 0, a random packet number) and
// message 1 with random padding, 128 to 512 bytes in all.
Result<Hello> prepareV36UDPHello(const v36::HeaderCipher& txHeader, const EndpointConfig& cfg,
                                 uint64_t stamp, bool echo) {
  v36::Hello h;
  h.RecvBudget = cfg.V36RecvBudget;
  h.Timestamp = stamp;
  h.UID = cfg.AuthUID;
  std::copy_n(cfg.AuthKey.begin(), std::min(cfg.AuthKey.size(), h.Credential.size()),
              h.Credential.begin());
  if (cfg.Echo) {
    h.Caps = v36::CapEchoIPv4 | v36::CapEchoIPv6;
    h.EchoIfRoom = echo;
  }
  std::vector<uint8_t> padding(v36RandomPaddingSize(128, 512) - kHelloFixed);
  randombytes_buf(padding.data(), padding.size());
  v36::Key key;
  std::copy_n(cfg.ServerPublicKey.begin(), std::min(cfg.ServerPublicKey.size(), key.size()),
              key.begin());
  Result<v36::Handshake::Started> started =
      v36::Handshake::StartClient(v36::TransportUDP, padding, {}, key, h);
  if (!started) return Fail(started.error());
  uint8_t pn[8];
  randombytes_buf(pn, sizeof pn);
  uint64_t number = 0;
  for (uint8_t b : pn) number = number << 8 | b;
  auto header = txHeader.Seal({0, 0, number});
  Hello out{std::move(started->handshake), {}};
  out.datagram.reserve(header.size() + started->message1.size());
  out.datagram.insert(out.datagram.end(), header.begin(), header.end());
  out.datagram.insert(out.datagram.end(), started->message1.begin(), started->message1.end());
  return out;
}

v36::Key ServerKey(const EndpointConfig& cfg) {
  v36::Key key{};
  std::copy_n(cfg.ServerPublicKey.begin(), std::min(cfg.ServerPublicKey.size(), key.size()),
              key.begin());
  return key;
}

// Builds the association from an accepted handshake on conn.
Result<v36AssociationPtr> buildAssociation(std::shared_ptr<const v36UDPHost> host,
                                           std::shared_ptr<UDPConn> conn,
                                           const udpUpstreamPick& pick, bool echo,
                                           v36::HeaderCipher rx, v36::HeaderCipher tx,
                                           const v36::AcceptResult& accepted, int64_t wroteAt) {
  conn->ClearDeadlines();
  const int64_t now = host->nowNs();
  const v36::Accept& a = accepted.accept;
  if (echo && a.Caps == 0) return Fail(datagram::ErrSessionUnavailable);
  v36::UDPRootKeys roots = v36::DeriveUDPRootKeys(a.TrafficSecret, accepted.handshake_hash);
  auto assoc = std::make_shared<v36Association>(host, std::move(rx), std::move(tx));
  assoc->candidate = pick.candidate;
  assoc->caps = a.Caps;
  assoc->pick = pick;
  assoc->id = a.Association;
  assoc->control = std::move(conn);
  assoc->rxRoot = roots.ServerToClient;
  assoc->txRoot = roots.ClientToServer;
  v36::Wipe(roots.ServerToClient);
  v36::Wipe(roots.ClientToServer);
  assoc->budget = a.RecvBudget;
  assoc->recvBudget = host->cfg().V36RecvBudget;
  assoc->idle = std::chrono::seconds(a.AssociationIdle);
  assoc->flowIdle = std::chrono::seconds(a.FlowIdle);
  assoc->created = now;
  assoc->lastDown.store(now);
  assoc->lastSent.store(now);
  if (now - wroteAt > 0) assoc->srtt = now - wroteAt;
  if (!echo) host->replied(pick);
  return assoc;
}

// The handshake on one socket: rounds of hellos until an accept comes, the context ends or (in
// echo mode) the single round is over.
asio::awaitable<Result<v36AssociationPtr>> handshakeV36UDPMode(
    std::shared_ptr<const v36UDPHost> host, Context ctx, std::shared_ptr<UDPConn> conn,
    udpUpstreamPick pick, bool echo, v36ClockEpoch epoch) {
  const EndpointConfig& cfg = host->cfg();
  Clock& clock = host->clock();
  CancelRegistration closeOnEnd;
  if (echo) closeOnEnd = ctx.OnCancel([conn] { (void)conn->Close(); });
  if (int fd = conn->NativeHandle(); fd >= 0) {
    if (Status st = udpmtu::AllowUDPFragmentation(fd); !st) co_return Fail(st.error());
  }
  const v36::Key serverKey = ServerKey(cfg);
  Result<v36::HeaderCipher> rx = v36::HeaderCipher::New(v36::DirectionS2C, serverKey);
  if (!rx) co_return Fail(rx.error());
  Result<v36::HeaderCipher> tx = v36::HeaderCipher::New(v36::DirectionC2S, serverKey);
  if (!tx) co_return Fail(tx.error());
  std::vector<uint8_t> buf(cfg.V36RecvBudget);
  const std::optional<v36ClockAddress> remote =
      usableClockAddress(conn->RemoteIP(), static_cast<uint16_t>(cfg.ServerPort));
  v36Clock* v36clock = host->v36() ? host->v36()->clock.get() : nullptr;
  Duration base = kFirstRoundBase;
  bool replacedOnce = false;

  while (!ctx.Err()) {
    const Duration interval = v36RetryInterval(base);
    v36ClockFlight flight =
        v36ClockChoose(v36clock, clock, ctx, remote, epoch, v36ClockBudget(ctx, clock));
    auto failureReport = [&](const Error& err) {
      if (echo || errors::Is(ctx.Err(), ErrCanceled) || errors::Is(err, ErrClosedConnection)) {
        return;
      }
      flight.hint.request(true);
    };
    Result<Hello> hello = prepareV36UDPHello(*tx, cfg, flight.stamp, echo);
    if (!hello) co_return Fail(hello.error());
    conn->SetWriteDeadline(clock, DeadlineWithin(*host, ctx, interval));
    bool mayAdopt = true;
    for (int tries = 0; !flight.commit(v36ClockBudget(ctx, clock), mayAdopt) && tries < 3;
         ++tries) {
      hello->hs.Destroy();
      hello = prepareV36UDPHello(*tx, cfg, flight.stamp, echo);
      if (!hello) co_return Fail(hello.error());
      mayAdopt = false;
    }
    const int64_t wroteAt = host->nowNs();
    Result<size_t> wrote = co_await conn->Write(ctx, hello->datagram);
    if (!wrote) {
      hello->hs.Destroy();
      co_return Fail(wrote.error());
    }
    const MonoTime roundEnd = DeadlineWithin(*host, ctx, interval);
    conn->SetReadDeadline(clock, roundEnd);
    if (!echo) flight.hint.afterWrite();

    bool replaced = false;
    for (;;) {
      Result<UDPConn::Message> m = co_await conn->ReadMsg(ctx, buf);
      if (!m) {
        if (socketerr::TooLarge(m.error())) continue;
        if (socketerr::Timeout(m.error()) || ctx.Err()) break;
        hello->hs.Destroy();
        failureReport(m.error());
        co_return Fail(m.error());
      }
      if (m->truncated || m->size > hello->datagram.size() || m->size < v36::kPacketHeaderLen) {
        continue;
      }
      std::span<const uint8_t> d(buf.data(), m->size);
      Result<v36::PacketHeader> h = rx->Open(d);
      if (!h || h->association != 0 || h->flow != 0) continue;
      Result<v36::AcceptResult> accepted = hello->hs.ReadAccept(d.subspan(v36::kPacketHeaderLen));
      if (!accepted) {
        if (errors::Is(accepted.error(), v36::ErrReplaceHandshake)) {
          replaced = true;
          break;
        }
        continue;
      }
      co_return buildAssociation(host, conn, pick, echo, std::move(*rx), std::move(*tx), *accepted,
                                 wroteAt);
    }
    failureReport({});
    hello->hs.Destroy();
    if (ctx.Err()) break;
    if (echo) co_return Fail(ErrDeadlineExceeded);
    if (replaced && !replacedOnce) {
      replacedOnce = true;
      continue;
    }
    if (replaced) {
      Status slept = co_await SleepFor(ctx, clock, roundEnd - clock.Monotonic());
      if (!slept) co_return Fail(slept.error());
    }
    base = base < cfg.TCPConnectTimeout / 2 ? base * 2 : cfg.TCPConnectTimeout;
  }
  co_return Fail(ctx.Err());
}

// The candidates in turn, from the pick's, within one connect time limit.
asio::awaitable<Result<v36AssociationPtr>> dialV36Association(
    std::shared_ptr<const v36UDPHost> host, Context ctx, udpUpstreamPick pick,
    v36ClockEpoch epoch) {
  Clock& clock = host->clock();
  auto [dial, dialCancel] = Context::WithTimeout(ctx, host->cfg().TCPConnectTimeout, clock);
  CancelOnExit cancelDial{dialCancel};
  const std::vector<std::string>& candidates = host->cfg().ServerCandidates;
  const int n = static_cast<int>(candidates.size());
  const MonoTime deadline = *dial.Deadline();
  Error last;
  for (int i = 0; i < n && !dial.Err(); ++i) {
    udpUpstreamPick at{(pick.candidate + i) % n, pick.revision, pick.networkGeneration};
    auto [attempt, attemptCancel] =
        Context::WithTimeout(dial, (deadline - clock.Monotonic()) / (n - i), clock);
    CancelOnExit cancelAttempt{attemptCancel};
    Result<std::shared_ptr<UDPConn>> conn =
        co_await host->dialCandidate(attempt, candidates[at.candidate]);
    Error err;
    if (conn) {
      Result<v36AssociationPtr> a =
          co_await handshakeV36UDPMode(host, attempt, *conn, at, false, epoch);
      if (a) co_return a;
      (void)(*conn)->Close();
      err = a.error();
    } else {
      err = conn.error();
    }
    if (hardUDPSocketError(err)) host->socketFailed(at, err);
    last = err;
  }
  if (!last) last = dial.Err() ? dial.Err() : ctx.Err();
  co_return Fail(makeUDPSessionError("handshake", last, true));
}

}  // namespace

bool v36EchoFlow(uint32_t flow) { return flow >= kV36FirstEchoFlow && flow <= kV36LastEchoFlow; }

Duration v36RetryInterval(Duration d) {
  const int64_t j = d.count() / 5;
  if (j <= 0) return d;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> u(0, 2 * j);
  return Duration(d.count() - j + u(rng));
}

void v36BestEffortUDP(const NetConn& conn, std::span<const uint8_t> packet) {
  if (packet.empty()) return;
  const int fd = conn.NativeHandle();
  if (fd < 0) return;
  (void)::send(fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// ---- the opening signal ----

v36AssociationOpening::v36AssociationOpening() {
  std::tie(done_, fire_) = Context::WithCancel(Context::Background());
}

asio::awaitable<Status> v36AssociationOpening::wait(Context ctx) {
  if (done_.Done()) co_return Status{};
  auto [either, cancel] = Context::WithCancel(ctx);
  CancelRegistration reg = done_.OnCancel([c = cancel] { c(); });
  asio::steady_timer forever(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
  (void)co_await Bind(either, forever.async_wait(asio::deferred));
  reg.Stop();
  cancel();
  if (done_.Done()) co_return Status{};
  co_return Fail(ctx.Err());
}

// ---- getting the association ----

asio::awaitable<Result<v36AssociationOpen>> ensureV36AssociationMode(
    std::shared_ptr<const v36UDPHost> host, Context ctx, bool echo) {
  v36Client& v36 = *host->v36();
  for (;;) {
    const udpUpstreamPick pick = host->pick();
    std::shared_ptr<v36AssociationOpening> waitFor, mine;
    Context octx = ctx;
    CancelFunc ocancel;
    uint64_t generation = 0;
    v36ClockEpoch epoch;
    {
      std::lock_guard l(v36.mu);
      if (v36.association && !v36.association->closed.load() &&
          v36.association->candidate == pick.candidate) {
        auto current = std::static_pointer_cast<v36Association>(v36.association);
        if (echo || !current->ordinaryExhausted.load()) {
          ++current->openers;
          co_return v36AssociationOpen{current, pick};
        }
      }
      if (!echo && v36.associationOpening && v36.associationOpening->echo) {
        // An echo opening may not hold up ordinary traffic: it gives way.
        v36.echoOpeningCancel();
        v36.echoOpeningCancel = CancelFunc();
        v36.associationOpening.reset();
      }
      if (v36.associationOpening) {
        waitFor = v36.associationOpening;
      } else {
        mine = std::make_shared<v36AssociationOpening>();
        mine->echo = echo;
        v36.associationOpening = mine;
        if (echo) {
          std::tie(octx, ocancel) = Context::WithCancel(ctx);
          v36.echoOpeningCancel = ocancel;
        }
        generation = v36.networkGeneration;
        epoch = v36ClockEgressOf(v36.clock.get()).epoch;
      }
    }
    if (waitFor) {
      if (Status st = co_await waitFor->wait(ctx); !st) co_return Fail(st.error());
      continue;
    }

    Result<v36AssociationPtr> made = Fail(Error());
    if (echo) {
      Result<std::shared_ptr<UDPConn>> conn =
          co_await host->dialCandidate(octx, host->cfg().ServerCandidates[pick.candidate]);
      if (!conn) {
        made = Fail(conn.error());
      } else {
        made = co_await handshakeV36UDPMode(host, octx, *conn, pick, true, epoch);
        if (!made) {
          (void)(*conn)->Close();
        } else if (Error e = octx.Err()) {
          (*made)->close();
          made = Fail(e);
        }
      }
      ocancel();
    } else {
      made = co_await dialV36Association(host, ctx, pick, epoch);
    }

    v36AssociationPtr assoc = made ? *made : nullptr;
    v36AssociationRef previous;
    Error err = made ? Error() : made.error();
    host->withUDPLocked([&](const udpUpstreamPick& current) {
      std::lock_guard l(v36.mu);
      const bool superseded = v36.associationOpening != mine;
      if (!superseded) {
        v36.associationOpening.reset();
        v36.echoOpeningCancel = CancelFunc();
      }
      previous = v36.association;
      if (assoc) {
        if (!superseded && v36.networkGeneration == generation &&
            assoc->pick.revision == current.revision &&
            assoc->pick.networkGeneration == current.networkGeneration) {
          v36.association = assoc;
          v36.associations.insert(assoc);
          ++assoc->openers;
        } else {
          err = datagram::ErrSessionUnavailable;
        }
      }
      mine->fire();
    });
    if (err) {
      if (assoc) assoc->close();
      co_return Fail(err);
    }
    if (previous && previous != assoc) v36.retireUnusedAssociation(previous);
    assoc->start();
    co_return v36AssociationOpen{assoc, assoc->pick};
  }
}

// ---- the association ----

v36Association::v36Association(std::shared_ptr<const v36UDPHost> h, v36::HeaderCipher rx,
                               v36::HeaderCipher tx)
    : host(std::move(h)),
      rxHeader(std::move(rx)),
      txHeader(std::move(tx)),
      integrity(v36::IntegrityBudget::LimitFor(host->cfg().V36RecvBudget)) {}

v36Association::~v36Association() {
  v36::Wipe(rxRoot);
  v36::Wipe(txRoot);
}

void v36Association::start() {
  auto self = shared_from_this();
  bool started = host->spawn([self](Context ctx) -> asio::awaitable<void> {
    co_await self->runControlLoop(std::move(ctx));
  });
  if (!started) close();
}

asio::awaitable<void> v36Association::runControlLoop(Context ctx) {
  // The first probe measures the path and tells a silent node apart early; its failure is the
  // control loop's to find.
  std::span<const uint8_t> none;
  (void)co_await sendControl(control, controlWriteMu, 0, 0, v36::PacketProbe, none);
  co_await controlLoop(std::move(ctx));
}

void v36Association::close() {
  closed.store(true);
  if (cleanupOnce.exchange(true)) return;
  std::vector<uint8_t> packet;
  {
    std::lock_guard l(controlTX);
    Result<uint64_t> n = counter.Take();
    if (n) {
      v36::PacketCipher cipher(v36::DeriveFlowKey(txRoot, 0));
      std::span<const uint8_t> none;
      Result<std::vector<uint8_t>> p =
          v36::SealPacket(cipher, txHeader, id, 0, *n, v36::PacketAssociationClose, none,
                          static_cast<int>(v36RandomPaddingSize(16, 96)));
      if (p) packet = std::move(*p);
    }
  }
  if (control) {
    v36BestEffortUDP(*control, packet);
    (void)control->Close();
  }
  std::vector<std::shared_ptr<v36Datagram>> all;
  {
    std::lock_guard l(mu);
    for (auto& [flow, d] : flows) all.push_back(d);
  }
  for (auto& d : all) (void)d->Close();
  v36Client& v36 = *host->v36();
  auto self = shared_from_this();
  std::lock_guard l(v36.mu);
  v36.associations.erase(self);
  if (v36.association == self) v36.association.reset();
}

void v36Association::closeAfterIntegrity() {
  closed.store(true);
  if (control) (void)control->Close();
  auto self = shared_from_this();
  // close takes the flows' send locks, which the caller may hold.
  bool spawned = host->spawn([self](Context) -> asio::awaitable<void> {
    self->close();
    co_return;
  });
  if (!spawned) {
    asio::post(host->executor(), [self] { self->close(); });
  }
}

}  // namespace velto::veltosocks
