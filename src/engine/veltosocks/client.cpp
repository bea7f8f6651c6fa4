#include "engine/veltosocks/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>

#include "base/asio_context.h"
#include "base/format.h"
#include "base/unicode.h"
#include "cipher/kx.h"
#include "engine/veltosocks/session.h"
#include "engine/veltosocks/udp_conn.h"
#include "engine/veltosocks/v36_client.h"
#include "log/diaglog/diaglog.h"
#include "sockets/socketerr/socketerr.h"

namespace velto::veltosocks {

namespace asio = boost::asio;

namespace {
const ContextKey clientOpeningKey{"veltosocks client opening"};
}  // namespace

// ---- ChangeQueue ----

struct ChangeQueue::Impl {
  explicit Impl(asio::any_io_executor ex) : ch(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
};

ChangeQueue::ChangeQueue() {
  // The channel's own executor is never used: senders never wait and receivers bring their own.
  static asio::io_context unused;
  impl_ = std::make_unique<Impl>(unused.get_executor());
}
ChangeQueue::~ChangeQueue() = default;
void ChangeQueue::Post() { (void)impl_->ch.try_send(boost::system::error_code{}); }
bool ChangeQueue::TryReceive() {
  bool got = false;
  (void)impl_->ch.try_receive([&](boost::system::error_code) { got = true; });
  return got;
}
asio::awaitable<Status> ChangeQueue::Receive(Context ctx) {
  co_return co_await Bind(ctx, impl_->ch.async_receive(asio::deferred));
}

// ---- error classes ----

std::string upstreamTCPDialError::Error() const {
  return Sprintf("upstream TCP dial failed after %d candidate(s): %s", attempted,
                 socketErrorKind(cause));
}

std::string socketErrorKind(const velto::Error& err) {
  if (socketerr::Canceled(err)) return "canceled";
  return socketerr::Kind(err);
}

bool hardTCPOpeningFailure(const Error& err) {
  return socketerr::Refused(err) || socketerr::Reset(err) || socketerr::Unreachable(err);
}

bool retryableTCPDialError(const Error& err) {
  if (socketerr::Canceled(err) || socketerr::Denied(err)) return false;
  if (socketerr::Timeout(err) || hardTCPOpeningFailure(err)) return true;
  if (const NetOpError* op = errors::As<NetOpError>(err)) {
    return op->Op == "dial" || op->Op == "write" || op->Op == "read";
  }
  return false;
}

bool tcpNetworkError(const Error& err) {
  return retryableTCPDialError(err) || socketerr::Denied(err) ||
         errors::As<NetOpError>(err) != nullptr;
}

Error newUpstreamTCPDialError(Error cause, int attempted) {
  return Error::Typed(upstreamTCPDialError{cause, attempted}, {cause});
}

// ---- openings ----

struct clientImpl::Opening {
  Context ctx;
  CancelFunc cancel;
  CancelRegistration reg;
  // 0 armed, 1 interrupting, 2 interrupted, 3 withdrawn.
  std::atomic<int> state{0};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<NetConn>> connections;
  bool canceled = false;

  Status Track(const std::shared_ptr<NetConn>& c) {
    std::unique_lock l(mu);
    if (canceled || ctx.Err()) {
      l.unlock();
      (void)c->Close();
      Error e = ctx.Err();
      return Fail(e ? e : ErrClosedConnection);
    }
    connections.push_back(c);
    return {};
  }
  void CloseConnections() {
    std::vector<std::shared_ptr<NetConn>> take;
    {
      std::lock_guard l(mu);
      canceled = true;
      take.swap(connections);
    }
    for (auto& c : take) (void)c->Close();
  }
  void Interrupt() {
    int armed = 0;
    if (!state.compare_exchange_strong(armed, 1)) return;
    CloseConnections();
    std::lock_guard l(mu);
    state.store(2);
    cv.notify_all();
  }
};

Result<std::shared_ptr<clientImpl::Opening>> clientImpl::beginOpening(const Context& ctx) {
  std::lock_guard l(lifecycle_mu_);
  if (closed_) return Fail(ErrClosedConnection);
  auto op = std::make_shared<Opening>();
  auto [c, cancel] = Context::WithCancel(ctx);
  op->ctx = Context::WithValue(c, clientOpeningKey, op.get());
  op->cancel = cancel;
  Opening* raw = op.get();
  op->reg = c.OnCancel([raw] { raw->Interrupt(); });
  openings_.insert(raw);
  opening_wg_.Add();
  return op;
}

const Context& clientImpl::openingContext(const Opening& op) { return op.ctx; }

Error clientImpl::finish(Opening& op) {
  int armed = 0;
  if (!op.state.compare_exchange_strong(armed, 3)) {
    // The interrupt action is running or ran: wait for it, so that it closes nothing later.
    std::unique_lock l(op.mu);
    op.cv.wait(l, [&] { return op.state.load() == 2; });
  }
  op.reg.Stop();
  Error err = op.ctx.Err();
  {
    std::lock_guard l(lifecycle_mu_);
    if (closed_) err = ErrClosedConnection;
    openings_.erase(&op);
  }
  if (err) op.CloseConnections();
  op.cancel();
  opening_wg_.Done();
  return err;
}

// ---- construction and close ----

clientImpl::clientImpl(asio::any_io_executor ex, asio::any_io_executor datagram_ex, LogFunc logf,
                       EndpointConfig cfg, Clock& clock)
    : ex_(std::move(ex)),
      datagram_ex_(std::move(datagram_ex)),
      clock_(&clock),
      cfg_(std::make_shared<const EndpointConfig>(std::move(cfg))),
      logf_(std::move(logf)),
      workers_(std::make_shared<WorkerGroup>()),
      tcp_changes_(std::make_shared<ChangeQueue>()) {
  auto env = std::make_shared<StreamEnv>();
  env->clock = clock_;
  env->cfg = cfg_;
  env->workers = workers_;
  env_ = env;
  if (cfg_->TCPReusePoolSize >= 0) {
    pool_ = std::make_shared<StreamPool>(cfg_->TCPReusePoolSize, cfg_->TCPReuseClientKeepaliveCap,
                                         clock);
  }
  if (cfg_->SSVersion == 36) v36_ = std::make_unique<v36Client>(*this);
  initUDP();
}

Result<std::shared_ptr<clientImpl>> clientImpl::New(
    asio::any_io_executor ex, LogFunc logf, EndpointConfig cfg, Clock& clock,
    std::optional<asio::any_io_executor> datagram_ex) {
  Result<EndpointConfig> n = NormalizeEndpointConfig(std::move(cfg));
  if (!n) return Fail(n.error());
  if (n->authTime == 0) n->authTime = newRuntimeAuthTime(clock);
  asio::any_io_executor dex = datagram_ex.value_or(ex);
  return std::shared_ptr<clientImpl>(
      new clientImpl(std::move(ex), std::move(dex), std::move(logf), std::move(*n), clock));
}

Result<std::shared_ptr<Client>> NewClient(asio::any_io_executor ex, LogFunc logf,
                                          EndpointConfig cfg, Clock& clock,
                                          std::optional<asio::any_io_executor> datagram_ex) {
  Result<std::shared_ptr<clientImpl>> c = clientImpl::New(
      std::move(ex), std::move(logf), std::move(cfg), clock, std::move(datagram_ex));
  if (!c) return Fail(c.error());
  return std::shared_ptr<Client>(std::move(*c));
}

clientImpl::~clientImpl() {
  if (pool_) pool_->Reset();
  // The v36 idle tasks use the v36 part, which goes before the worker group does.
  workers_->Cancel();
  workers_->Wait();
}

Result<std::shared_ptr<Client>> clientImpl::NewV36ProxyCompanion(LogFunc logf) {
  if (cfg_->SSVersion != 36) return Fail(Error::New("veltosocks proxy companion requires v36"));
  EndpointConfig c = *cfg_;
  c.Echo = false;
  c.UDPProbeTCPOnly = false;
  Result<std::shared_ptr<clientImpl>> companion =
      New(ex_, std::move(logf), std::move(c), *clock_, datagram_ex_);
  if (!companion) return Fail(companion.error());
  (*companion)->v36_->shareClock(v36_->clock);
  return std::shared_ptr<Client>(std::move(*companion));
}

asio::awaitable<Status> clientImpl::Close() {
  if (close_once_.exchange(true)) co_return Status{};
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard l(lifecycle_mu_);
    closed_ = true;
    for (Opening* op : openings_) cancels.push_back(op->cancel);
  }
  for (CancelFunc& c : cancels) c();
  if (v36_ && v36_->ownsClock && v36_->clock) co_await v36_->clock->close();
  StopUDPProbes();
  co_await opening_wg_.Wait();
  co_await closeUDPSessions();
  ResetSessions();
  // Idle loops and the v36 associations' control loops end with the workers' context; wait for
  // them without blocking this executor.
  workers_->Cancel();
  co_await workers_->Join();
  co_return Status{};
}

void clientImpl::ResetSessions() {
  udp_.reset();
  stopUDPProbe();
  if (pool_) pool_->Reset();
  if (v36_) v36_->reset(true);
  closeActiveStreams();
}

void clientImpl::CloseIdleSessions() {
  udp_.reset();
  stopUDPProbe();
  if (pool_) pool_->Reset();
  if (v36_) v36_->reset(false);
}

FailoverStats clientImpl::TCPFailoverStats() const {
  std::lock_guard l(tcp_mu_);
  return {static_cast<int>(cfg_->ServerCandidates.size()), tcp_preferred_ + 1, tcp_failover_total_};
}

traffic::Totals clientImpl::TrafficTotals() const {
  return {true, "payload", counters_.traffic.Uploaded.load(), counters_.traffic.Downloaded.load()};
}

// ---- logging ----

bool clientImpl::debugEnabled() const { return diaglog::Enabled("debug", "tcp"); }

void clientImpl::log(std::string_view level, std::string_view message) const {
  routeLog(logf_, level, message);
}

void clientImpl::routeLog(const LogFunc& logf, std::string_view level, std::string_view message) {
  if (unicode::EqualFold(unicode::TrimSpace(level), "DEBUG")) {
    diaglog::Logf("debug", "tcp", "%s", message);
    return;
  }
  if (logf) logf(level, message);
}

// ---- opening streams ----

asio::awaitable<Result<std::shared_ptr<stream::Session>>> clientImpl::OpenStream(
    Context ctx, protocol::TargetAddr target) {
  Result<std::shared_ptr<Opening>> op = beginOpening(ctx);
  if (!op) co_return Fail(op.error());
  Result<std::shared_ptr<stream::Session>> s = co_await openStream((*op)->ctx, std::move(target));
  if (Error err = finish(**op)) {
    if (s) (void)(*s)->Close();
    co_return Fail(err);
  }
  noteUpstreamDial(ctx, s);
  co_return s;
}

void clientImpl::noteUpstreamDial(const Context& ctx,
                                  const Result<std::shared_ptr<stream::Session>>& s) {
  std::lock_guard l(dial_mu_);
  if (s) {
    upstream_dial_err_ = Error();
  } else if (!ctx.Done() && errors::As<upstreamTCPDialError>(s.error()) != nullptr) {
    // Only the node's silence counts: a caller that gave up, or a node that refused the target,
    // tells nothing of whether the node answers.
    upstream_dial_err_ = s.error();
  }
}

Error clientImpl::UpstreamDialError() const {
  std::lock_guard l(dial_mu_);
  return upstream_dial_err_;
}

asio::awaitable<Status> clientImpl::VerifyV36(Context ctx) {
  if (!v36_) co_return Fail(ErrVerifyRequiresV36);
  Result<std::shared_ptr<Opening>> op = beginOpening(ctx);
  if (!op) co_return Fail(op.error());
  Status st = co_await v36_->verify((*op)->ctx);
  if (Error err = finish(**op)) st = Fail(err);
  co_return st;
}

asio::awaitable<Result<std::shared_ptr<stream::Session>>> clientImpl::openStream(
    Context ctx, protocol::TargetAddr target) {
  if (v36_) co_return co_await v36_->openV36Stream(std::move(ctx), std::move(target));
  auto self = shared_from_this();
  if (pool_) {
    for (;;) {
      std::optional<StreamPool::Claimed> c = co_await pool_->Claim();
      if (!c) break;
      std::shared_ptr<Stream> s = c->stream;
      Status st = co_await asio::co_spawn(s->strand(), s->OpenRequest(ctx, c->lease, target, true),
                                          asio::use_awaitable);
      if (st) {
        counters_.reused_total.fetch_add(1);
        if (debugEnabled()) {
          log("DEBUG", Sprintf("reused veltosocks stream target=%s:%d", target.Host, target.Port));
        }
        auto sess = std::make_shared<StreamSession>(s, c->lease, self, true);
        sess->set_active_id(startActiveStreamForSession(kStageStream, sess));
        co_return sess;
      }
      counters_.reuse_failed_total.fetch_add(1);
      counters_.closed_total.fetch_add(1);
      (void)s->Close();
    }
  }
  uint64_t id = startActiveStreamForSession(kStageOpening, {});
  Result<std::shared_ptr<Stream>> s = co_await openFreshStream(ctx, target);
  if (!s) {
    finishActiveStream(id);
    co_return Fail(s.error());
  }
  counters_.opened_total.fetch_add(1);
  auto sess = std::make_shared<StreamSession>(*s, (*s)->CurrentLease(), self, false);
  sess->set_active_id(id);
  setActiveStreamOwner(id, sess);
  setActiveStreamStage(id, kStageStream);
  co_return sess;
}

Error clientImpl::tcpOpenContextError(const Context& caller, const Error& err, int attempted) {
  if (Error e = caller.Err()) return e;
  if (errors::Is(err, ErrDeadlineExceeded) && attempted > 0) {
    return errors::Errorf("dial veltosocks server: %w", newUpstreamTCPDialError(err, attempted));
  }
  return err;
}

asio::awaitable<Result<std::shared_ptr<Stream>>> clientImpl::openFreshStream(
    Context ctx, const protocol::TargetAddr& target) {
  auto failed = [this](Error e) {
    counters_.opening_failed_total.fetch_add(1);
    return Fail(std::move(e));
  };
  uint64_t generation = pool_ ? pool_->Generation() : 0;
  const Duration timeout = cfg_->TCPConnectTimeout;
  std::optional<MonoTime> caller_deadline = ctx.Deadline();
  bool timeout_binding =
      !caller_deadline || *caller_deadline >= AddSat(clock_->Monotonic(), timeout);
  auto [budget, budget_cancel] = Context::WithTimeout(ctx, timeout, *clock_);
  CancelOnExit cancel_budget{budget_cancel};
  int preferred;
  uint64_t revision;
  {
    std::lock_guard l(tcp_mu_);
    preferred = tcp_preferred_;
    revision = tcp_revision_;
  }
  const std::vector<std::string>& candidates = cfg_->ServerCandidates;
  const int n = static_cast<int>(candidates.size());
  bool hard = false;
  Error last;
  for (int i = 0; i < n; ++i) {
    if (Error e = budget.Err()) co_return failed(tcpOpenContextError(ctx, e, i));
    int index = (preferred + i) % n;
    auto [attempt, attempt_cancel] = attemptContext(budget, i, n);
    AttemptResult r = co_await openFreshStreamAt(attempt, target, candidates[index], generation);
    attempt_cancel();
    if (r.stream) {
      Promotion p = promoteTCP(index, revision, generation, hard);
      if (p.accepted) {
        r.stream->set_pool_generation(p.generation);
      } else {
        r.stream->DetachPool();
      }
      if (debugEnabled()) {
        log("DEBUG", Sprintf("opened veltosocks stream target=%s:%d", target.Host, target.Port));
      }
      co_return r.stream;
    }
    if (i == 0) {
      hard = hardTCPOpeningFailure(r.err) || (socketerr::Timeout(r.err) && timeout_binding);
    }
    if (debugEnabled()) {
      log("DEBUG", Sprintf("veltosocks tcp upstream open failed candidate=%d/%d kind=%s", index + 1,
                           n, socketErrorKind(r.err)));
    }
    if (Error e = budget.Err()) co_return failed(tcpOpenContextError(ctx, e, i + 1));
    last = r.err;
    if (r.retryable) continue;
    if (tcpNetworkError(r.err)) {
      co_return failed(
          errors::Errorf("open veltosocks stream: %w", newUpstreamTCPDialError(r.err, i + 1)));
    }
    co_return failed(r.err);
  }
  co_return failed(errors::Errorf("dial veltosocks server: %w", newUpstreamTCPDialError(last, n)));
}

asio::awaitable<clientImpl::AttemptResult> clientImpl::openFreshStreamAt(
    Context ctx, protocol::TargetAddr target, std::string host, uint64_t generation) {
  // The whole attempt runs on the new stream's strand, where its connection lives.
  asio::any_io_executor strand = MakeStrand(ex_);
  co_return co_await asio::co_spawn(
      strand,
      attemptOnStrand(std::move(ctx), std::move(target), std::move(host), generation, strand),
      asio::use_awaitable);
}

asio::awaitable<clientImpl::AttemptResult> clientImpl::attemptOnStrand(
    Context ctx, protocol::TargetAddr target, std::string host, uint64_t generation,
    asio::any_io_executor strand) {
  auto self = shared_from_this();  // the attempt keeps its client alive
  bool tfo = tcpFastOpenConnectEnabled();
  if (tfo) counters_.tfo_connect_attempt_total.fetch_add(1);
  Result<std::shared_ptr<NetConn>> conn = co_await dialUpstreamServer(ctx, strand, "tcp", host);
  if (!conn) {
    co_return AttemptResult{nullptr, retryableTCPDialError(conn.error()),
                            newUpstreamTCPDialError(conn.error(), 1)};
  }
  // The handshake is bounded by the attempt's context, which every write below carries.
  Result<cipher::X25519KeyPair> kp = cipher::GenerateX25519KeyPair();
  if (!kp) {
    (void)(*conn)->Close();
    co_return AttemptResult{nullptr, false,
                            errors::Errorf("generate client x25519 key pair: %w", kp.error())};
  }
  Result<std::unique_ptr<cipher::ClientTunnelAEAD>> codec = cipher::ClientTunnelAEAD::New(
      cfg_->Method, kp->public_key, kp->secret_key, cfg_->ServerPublicKey);
  if (!codec) {
    (void)(*conn)->Close();
    co_return AttemptResult{nullptr, false,
                            errors::Errorf("create client tunnel codec: %w", codec.error())};
  }
  (*codec)->SetControlChunkEnabled(true);
  (*codec)->EnablePeerEphemeralOnce();
  std::shared_ptr<Stream> s =
      Stream::New(std::move(*conn), std::move(*codec), pool_, env_, host, strand);
  s->set_pool_generation(generation);
  Status st = co_await s->OpenRequest(ctx, s->CurrentLease(), target, false);
  if (!st) {
    (void)s->Close();
    co_return AttemptResult{nullptr, retryableTCPDialError(st.error()), st.error()};
  }
  if (tfo) recordTCPFastOpenHandshakeWait(false, {});
  co_return AttemptResult{s, false, {}};
}

std::pair<Context, CancelFunc> clientImpl::attemptContext(const Context& budget, int i, int n) {
  if (n - i <= 1 || !budget.Deadline()) return {budget, CancelFunc()};
  Duration left = *budget.Deadline() - clock_->Monotonic();
  return Context::WithTimeout(budget, left / (n - i), *clock_);
}

clientImpl::Promotion clientImpl::promoteTCP(int index, uint64_t revision, uint64_t generation,
                                             bool hard) {
  StreamPool::ResetResult r;
  std::vector<std::shared_ptr<v36ClientTunnel>> v36_idle;
  {
    std::lock_guard l(tcp_mu_);
    if (index == tcp_preferred_) {
      uint64_t current = pool_ ? pool_->Generation() : 0;
      if (current == generation) return {current, true};
      const Transition& t = tcp_transition_;
      if (t.valid && t.candidate == index && t.from == generation && t.to == current) {
        return {current, true};
      }
      return {generation, false};
    }
    if (!hard || revision != tcp_revision_) return {generation, false};
    r = pool_ ? pool_->ResetIfGeneration(generation) : StreamPool::ResetResult{0, {}, true};
    if (!r.done) return {generation, false};
    tcp_transition_ = {generation, r.generation, index, true};
    if (v36_) v36_idle = v36_->promotedLocked(r.generation);
    tcp_preferred_ = index;
    revision = ++tcp_revision_;
    ++tcp_failover_total_;
  }
  tcp_changes_->Post();
  for (auto& s : r.detached) (void)s->Close();
  for (auto& t : v36_idle) t->close();
  log("INFO", Sprintf("veltosocks tcp upstream switched candidate=%d/%d", index + 1,
                      static_cast<int>(cfg_->ServerCandidates.size())));
  udpTCPSwitched(index, revision);
  return {r.generation, true};
}

asio::awaitable<Result<std::shared_ptr<NetConn>>> clientImpl::dialUpstreamServer(
    Context ctx, asio::any_io_executor ex, std::string network, std::string host) {
  std::string address = JoinHostPort(host, cfg_->ServerPort);
  Result<std::shared_ptr<NetConn>> c;
  if (cfg_->NetworkDialer) {
    c = co_await cfg_->NetworkDialer->DialContext(ctx, ex, network, address);
  } else if (network == "tcp") {
    socketopt::SocketControlFunc control = socketopt::WrapClientTCPControlWithOptions(
        cfg_->DialControl, socketopt::ClientTCPOptions{cfg_->TCPFastOpenMode});
    c = co_await DialTCP(ctx, ex, address, control);
  } else if (network == "udp") {
    c = co_await DialUDP(ctx, ex, address, cfg_->DialControl);
  } else {
    c = Fail(MakeNetOpError("dial", network, address, Error::New("unsupported network")));
  }
  if (!c) co_return c;
  socketopt::ConfigureClientTCPConn(network, (*c)->NativeHandle(), *clock_);
  if (const std::any* v = ctx.Value(clientOpeningKey)) {
    if (Opening* const* op = std::any_cast<Opening*>(v)) {
      if (Status st = (*op)->Track(*c); !st) co_return Fail(st.error());
    }
  }
  co_return c;
}

bool clientImpl::tcpFastOpenConnectEnabled() const {
  return socketopt::ClientTCPFastOpenConnectEnabled(cfg_->TCPFastOpenMode);
}

void clientImpl::recordTCPFastOpenHandshakeWait(bool waited, const Error& err) {
  if (!waited) return;
  counters_.tfo_handshake_wait_total.fetch_add(1);
  if (!err) {
    counters_.tfo_handshake_wait_success_total.fetch_add(1);
  } else if (errors::Is(err, ErrDeadlineExceeded)) {
    counters_.tfo_handshake_wait_timeout_total.fetch_add(1);
  } else {
    counters_.tfo_handshake_wait_error_total.fetch_add(1);
  }
}

}  // namespace velto::veltosocks
