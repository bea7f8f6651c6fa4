// The UDP upstream choice, its error records, and the client's UDP openings and socket events.
#include "engine/veltosocks/udp_upstream.h"

#include <boost/core/demangle.hpp>

#include "base/format.h"
#include "engine/veltosocks/client.h"
#include "engine/veltosocks/udp_conn.h"
#include "engine/veltosocks/udp_session.h"
#include "engine/veltosocks/v36_client.h"
#include "log/diaglog/diaglog.h"
#include "sockets/socketerr/socketerr.h"

namespace velto::veltosocks {

namespace asio = boost::asio;

// ---- the choice ----

void udpUpstreamState::init(int count, bool replies) {
  std::lock_guard l(mu_);
  count_ = count;
  replies_.assign(replies ? static_cast<size_t>(count) : 0, 0);
}

udpUpstreamPick udpUpstreamState::pick() {
  std::lock_guard l(mu_);
  return {has_trial_ ? trial_ : preferred_, revision_, network_generation_};
}

udpUpstreamPick udpUpstreamState::current() {
  std::lock_guard l(mu_);
  return {preferred_, revision_, network_generation_};
}

std::optional<int> udpUpstreamState::fail(const udpUpstreamPick& p) {
  std::lock_guard l(mu_);
  if (count_ < 2 || p.revision != revision_) return std::nullopt;
  if (!has_trial_) {
    if (p.candidate != preferred_) return std::nullopt;
    trial_ = (preferred_ + 1) % count_;
    has_trial_ = true;
    return trial_;
  }
  if (p.candidate != trial_) return std::nullopt;
  int next = (trial_ + 1) % count_;
  if (next == preferred_) {
    has_trial_ = false;
    return std::nullopt;
  }
  trial_ = next;
  return trial_;
}

udpUpstreamState::Reply udpUpstreamState::reply(const udpUpstreamPick& p) {
  std::lock_guard l(mu_);
  if (p.revision != revision_ || !has_trial_) return Reply::kNothing;
  if (p.candidate == trial_) {
    commitLocked(trial_);
    return Reply::kSwitched;
  }
  if (p.candidate == preferred_) {
    has_trial_ = false;
    return Reply::kTrialEnded;
  }
  return Reply::kNothing;
}

bool udpUpstreamState::abandon(const udpUpstreamPick& p) {
  std::lock_guard l(mu_);
  if (p.revision != revision_ || !has_trial_ || p.candidate != trial_) return false;
  has_trial_ = false;
  return true;
}

bool udpUpstreamState::confirm(int candidate, uint64_t revision) {
  std::lock_guard l(mu_);
  if (!confirmableLocked(candidate, revision)) return false;
  commitLocked(candidate);
  return true;
}

bool udpUpstreamState::confirmAffinity(int candidate, const udpUpstreamPick& p) {
  return confirm(candidate, p.revision);
}

bool udpUpstreamState::confirmProbe(int next, int old, uint64_t revision, uint64_t generation,
                                    uint64_t baseline) {
  (void)generation;  // the revision already moves with every reset
  std::lock_guard l(mu_);
  if (!confirmableLocked(next, revision)) return false;
  if (old < 0 || static_cast<size_t>(old) >= replies_.size() || replies_[old] != baseline) {
    return false;
  }
  commitLocked(next);
  probed_ = revision_;
  probed_candidate_ = next;
  return true;
}

void udpUpstreamState::received(const udpUpstreamPick& p) {
  std::lock_guard l(mu_);
  if (p.networkGeneration != network_generation_) return;
  if (p.candidate >= 0 && static_cast<size_t>(p.candidate) < replies_.size()) {
    ++replies_[p.candidate];
  }
}

std::optional<uint64_t> udpUpstreamState::probeBaseline(int candidate, uint64_t revision,
                                                        uint64_t generation) {
  std::lock_guard l(mu_);
  if (revision != revision_ || generation != network_generation_ || candidate != preferred_ ||
      candidate < 0 || static_cast<size_t>(candidate) >= replies_.size()) {
    return std::nullopt;
  }
  return replies_[candidate];
}

bool udpUpstreamState::retired(const udpUpstreamPick& p) {
  std::lock_guard l(mu_);
  return probed_ != 0 && p.revision < probed_ && p.candidate != probed_candidate_ &&
         p.candidate != preferred_;
}

void udpUpstreamState::reset() {
  std::lock_guard l(mu_);
  has_trial_ = false;
  ++revision_;
  ++network_generation_;
  std::fill(replies_.begin(), replies_.end(), 0);
}

FailoverStats udpUpstreamState::stats() {
  std::lock_guard l(mu_);
  return {count_, preferred_ + 1, failovers_};
}

void udpUpstreamState::withCurrentLocked(const std::function<void(const udpUpstreamPick&)>& fn) {
  std::lock_guard l(mu_);
  fn(udpUpstreamPick{preferred_, revision_, network_generation_});
}

bool udpUpstreamState::confirmableLocked(int candidate, uint64_t revision) const {
  return revision == revision_ && candidate >= 0 && candidate < count_ && candidate != preferred_;
}

void udpUpstreamState::commitLocked(int candidate) {
  preferred_ = candidate;
  has_trial_ = false;
  ++revision_;
  ++failovers_;
}

// ---- error records ----

std::string upstreamUDPDialError::Error() const {
  return Sprintf("upstream UDP dial failed after %d candidate(s): %s", attempted,
                 udpSocketErrorDetail(cause));
}

std::string udpSessionError::Error() const {
  return Sprintf("%s udp packet: %s", op, udpSocketErrorDetail(cause));
}

velto::Error makeUDPSessionError(std::string op, velto::Error cause, bool unavailable) {
  std::vector<velto::Error> causes;
  if (unavailable) causes.push_back(datagram::ErrSessionUnavailable);
  causes.push_back(cause);
  return velto::Error::Typed(udpSessionError{std::move(op), cause, unavailable}, std::move(causes));
}

bool hardUDPSocketError(const Error& err) {
  if (!err) return false;
  return socketerr::Refused(err) || socketerr::Unreachable(err) || socketerr::Reset(err);
}

std::string udpSocketErrorDetail(const Error& err) {
  if (errors::Is(err, ErrClosedConnection)) return "closed";
  if (errors::Is(err, ErrUDPEntryRetired)) return "retired";
  std::string kind = socketErrorKind(err);
  if (kind == "socket") {
    if (std::error_code code = errors::CodeOf(err)) return Error::FromCode(code).Message();
  }
  return kind;
}

// ---- the client's UDP side ----

std::pair<int, uint64_t> clientImpl::UDPUpstream() const {
  udpUpstreamPick p = udp_.current();
  return {p.candidate, p.revision};
}

FailoverStats clientImpl::UDPFailoverStats() const { return udp_.stats(); }

bool clientImpl::udpProbesOverUDP() const { return udp_probe_ && !udp_probe_->tcpOnly; }

std::string clientImpl::udpCandidateText(int candidate) const {
  return Sprintf("%d/%d", candidate + 1, static_cast<int>(cfg_->ServerCandidates.size()));
}

void clientImpl::udpDebug(const std::string& message) const {
  diaglog::Logf("debug", "udp", "%s", message);
}

void clientImpl::udpSocketFailed(const udpUpstreamPick& p, const Error& err) {
  udpDebug(Sprintf("veltosocks udp upstream failed candidate=%s kind=%s",
                   udpCandidateText(p.candidate), socketErrorKind(err)));
  if (std::optional<int> trial = udp_.fail(p)) {
    udpDebug(Sprintf("veltosocks udp upstream trial candidate=%s", udpCandidateText(*trial)));
  }
}

void clientImpl::udpSwitched(int candidate, std::string_view reason) {
  retireSupersededV36Associations();
  log("INFO", Sprintf("veltosocks udp upstream switched candidate=%s reason=%s",
                      udpCandidateText(candidate), reason));
}

void clientImpl::udpReplied(const udpUpstreamPick& p) {
  if (udp_.reply(p) == udpUpstreamState::Reply::kSwitched) udpSwitched(p.candidate, "socket");
}

void clientImpl::udpClosedWithoutReply(const udpUpstreamPick& p) {
  if (udp_.abandon(p)) {
    udpDebug(Sprintf("veltosocks udp upstream trial abandoned candidate=%s",
                     udpCandidateText(p.candidate)));
  }
}

bool clientImpl::ConfirmUDPUpstream(int candidate, uint64_t revision) {
  if (!udp_.confirm(candidate, revision)) return false;
  udpSwitched(candidate, "dns");
  return true;
}

void clientImpl::retireSupersededV36Associations() {
  if (!v36_) return;
  std::vector<v36AssociationRef> closing;
  udp_.withCurrentLocked([&](const udpUpstreamPick& current) {
    closing = v36_->retireSupersededLocked(current.candidate);
  });
  v36Client::closeAssociations(closing);
}

void clientImpl::watchUDPSilence(const udpUpstreamPick& p,
                                 const std::shared_ptr<udpSilenceWatch>& w) {
  if (!udpProbesOverUDP()) return;
  std::weak_ptr<clientImpl> weak = weak_from_this();
  std::weak_ptr<udpSilenceWatch> watch = w;
  TimerHandle t = clock_->AfterFunc(udp_probe_->timeout / 2, [weak, watch, p] {
    std::shared_ptr<clientImpl> c = weak.lock();
    std::shared_ptr<udpSilenceWatch> s = watch.lock();
    if (!c || !s || s->replied.load() || s->closed.load()) return;
    c->startUDPProbe(p.candidate, p.revision, p.networkGeneration, "silent");
  });
  std::lock_guard l(w->mu);
  w->timer = t;
  if (w->closed.load()) w->timer.Stop();
}

asio::awaitable<Result<std::shared_ptr<UDPConn>>> clientImpl::dialUDPCandidate(Context ctx,
                                                                               std::string host) {
  Result<std::shared_ptr<NetConn>> c = co_await dialUpstreamServer(ctx, datagram_ex_, "udp", host);
  if (!c) co_return Fail(c.error());
  std::shared_ptr<UDPConn> u = std::dynamic_pointer_cast<UDPConn>(*c);
  if (!u) {
    const NetConn& made = **c;
    std::string got = boost::core::demangle(typeid(made).name());
    (void)(*c)->Close();
    co_return Fail(Error::New(Sprintf("udp dial returned a %s, want a UDP socket", got)));
  }
  co_return u;
}

// ---- what the sessions see of the client ----

// The session holds this for its life, and this holds the client.
class clientImpl::legacyUDPParent final : public udpSessionParent {
 public:
  explicit legacyUDPParent(std::shared_ptr<clientImpl> c) : c_(std::move(c)) {}

  Clock& clock() const override { return c_->clock(); }
  traffic::Counter& traffic() const override { return c_->counters().traffic; }
  bool probesOverUDP() const override { return c_->udpProbesOverUDP(); }
  bool retired(const udpUpstreamPick& p) const override { return c_->udp_.retired(p); }
  void received(const udpUpstreamPick& p) const override { c_->udp_.received(p); }
  void replied(const udpUpstreamPick& p) const override { c_->udpReplied(p); }
  void socketFailed(const udpUpstreamPick& p, const Error& err) const override {
    c_->udpSocketFailed(p, err);
  }
  void closedWithoutReply(const udpUpstreamPick& p) const override { c_->udpClosedWithoutReply(p); }
  void watchSilence(const udpUpstreamPick& p,
                    const std::shared_ptr<udpSilenceWatch>& w) const override {
    c_->watchUDPSilence(p, w);
  }
  void forget(const udpSession* s) const override { c_->forgetDatagram(s); }

 private:
  std::shared_ptr<clientImpl> c_;
};

// Weak: a probe of the parent drops candidate sessions on the parent's own workers, which must
// not end up destroying the parent.
class clientImpl::candidateParent final : public candidateSessionParent {
 public:
  explicit candidateParent(std::weak_ptr<clientImpl> c) : c_(std::move(c)) {}

  void releaseChild(std::shared_ptr<Client> child) const override {
    std::shared_ptr<clientImpl> c = c_.lock();
    if (!c) return;  // the child goes with its last reference
    c->forgetChild(static_cast<const clientImpl*>(child.get()));
    // A client closes asynchronously; the parent's workers carry it. When the parent is closing
    // already, the child goes with its last reference.
    (void)c->workers_->Spawn(c->ex_, [child = std::move(child)](Context) -> asio::awaitable<void> {
      co_await child->Close();
    });
  }

 private:
  std::weak_ptr<clientImpl> c_;
};

// ---- openings ----

asio::awaitable<Result<std::shared_ptr<datagram::Session>>> clientImpl::OpenDatagram(Context ctx) {
  Result<std::shared_ptr<Opening>> op = beginOpening(ctx);
  if (!op) co_return Fail(op.error());
  Result<std::shared_ptr<datagram::Session>> s = co_await openDatagram(openingContext(**op));
  if (Error err = finish(**op)) {
    if (s) (void)(*s)->Close();
    co_return Fail(err);
  }
  co_return s;
}

asio::awaitable<Result<std::shared_ptr<datagram::Session>>> clientImpl::openDatagram(Context ctx) {
  if (v36_) co_return co_await openV36Datagram(std::move(ctx));
  Result<cipher::UDPPacketCodec> codec =
      cipher::UDPPacketCodec::New(cfg_->Method, cfg_->UDPSessionKey);
  if (!codec) co_return Fail(errors::Errorf("create udp packet codec: %w", codec.error()));
  auto [dial, dial_cancel] = Context::WithTimeout(ctx, cfg_->TCPConnectTimeout, *clock_);
  CancelOnExit cancel_dial{dial_cancel};
  const std::vector<std::string>& candidates = cfg_->ServerCandidates;
  const int n = static_cast<int>(candidates.size());
  udpUpstreamPick pick = udp_.pick();
  auto dialError = [](Error cause, int attempted) {
    return errors::Errorf("dial veltosocks udp server: %w",
                          Error::Typed(upstreamUDPDialError{cause, attempted}, {cause}));
  };
  Error last;
  for (int i = 0; i < n; ++i) {
    udpUpstreamPick at{(pick.candidate + i) % n, pick.revision, pick.networkGeneration};
    Result<std::shared_ptr<UDPConn>> conn =
        co_await dialUDPCandidate(dial, candidates[at.candidate]);
    if (conn) {
      auto s = std::make_shared<udpSession>(std::make_shared<legacyUDPParent>(shared_from_this()),
                                            at, std::move(*conn), *codec, cfg_->UDPTimeout);
      {
        std::lock_guard l(lifecycle_mu_);
        datagrams_[s.get()] = s;
      }
      co_return std::shared_ptr<datagram::Session>(std::move(s));
    }
    last = conn.error();
    if (dial.Err() || !hardUDPSocketError(last)) co_return Fail(dialError(last, i + 1));
    udpSocketFailed(at, last);
  }
  co_return Fail(dialError(last, n));
}

asio::awaitable<Result<std::shared_ptr<datagram::Session>>> clientImpl::OpenDatagramForCandidate(
    Context ctx, int index) {
  Result<std::shared_ptr<Opening>> op = beginOpening(ctx);
  if (!op) co_return Fail(op.error());
  Result<std::shared_ptr<datagram::Session>> s = Fail(Error::New("UDP candidate out of range"));
  if (index >= 0 && index < static_cast<int>(cfg_->ServerCandidates.size())) {
    EndpointConfig c = *cfg_;
    c.Echo = false;
    c.Server = cfg_->ServerCandidates[index];
    c.ServerCandidates.clear();
    c.UDPProbeTarget = {};
    c.UDPProbeTCPOnly = false;
    Result<std::shared_ptr<clientImpl>> child = New(ex_, logf_, std::move(c), *clock_);
    if (!child) {
      s = Fail(child.error());
    } else {
      if (v36_ && (*child)->v36_) (*child)->v36_->shareClock(v36_->clock);
      {
        std::lock_guard l(lifecycle_mu_);
        children_[child->get()] = *child;
      }
      Result<std::shared_ptr<datagram::Session>> inner =
          co_await (*child)->OpenDatagram(openingContext(**op));
      if (inner) {
        s = std::shared_ptr<datagram::Session>(std::make_shared<candidateDatagramSession>(
            std::move(*inner), *child, std::make_shared<candidateParent>(weak_from_this())));
      } else {
        forgetChild(child->get());
        co_await (*child)->Close();
        s = Fail(inner.error());
      }
    }
  }
  if (Error err = finish(**op)) {
    if (s) (void)(*s)->Close();
    co_return Fail(err);
  }
  co_return s;
}

asio::awaitable<void> clientImpl::closeUDPSessions() {
  std::map<const clientImpl*, std::shared_ptr<clientImpl>> children;
  std::map<const udpSession*, std::weak_ptr<udpSession>> datagrams;
  {
    std::lock_guard l(lifecycle_mu_);
    children.swap(children_);
    datagrams.swap(datagrams_);
  }
  for (auto& [_, child] : children) co_await child->Close();
  for (auto& [_, weak] : datagrams) {
    if (std::shared_ptr<udpSession> s = weak.lock()) (void)s->Close();
  }
}

void clientImpl::forgetChild(const clientImpl* child) {
  std::lock_guard l(lifecycle_mu_);
  children_.erase(child);
}

void clientImpl::forgetDatagram(const udpSession* s) {
  std::lock_guard l(lifecycle_mu_);
  datagrams_.erase(s);
}

void clientImpl::initUDP() {
  const int n = static_cast<int>(cfg_->ServerCandidates.size());
  if (!cfg_->UDPProbeTarget.Host.empty() && n >= 2) {
    udp_probe_ = std::make_unique<udpProbe>();
    udp_probe_->target = cfg_->UDPProbeTarget;
    udp_probe_->tcpOnly = cfg_->UDPProbeTCPOnly;
  }
  udp_.init(n, udpProbesOverUDP());
  udp_datagram_probes_ = v36_ != nullptr;
}

}  // namespace velto::veltosocks
