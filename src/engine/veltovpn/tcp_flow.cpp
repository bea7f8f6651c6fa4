// One TCP flow: the destination and its decision, then DNS over TCP, the tunnel, the direct path
// or a refusal. Where the decision needs no byte from the application, the handshake is answered
// only once the way out exists, so a failure reaches it as "connection refused".
#include "base/format.h"
#include "engine/veltovpn/internal.h"
#include "engine/veltovpn/veltovpn.h"

namespace velto::veltovpn {

namespace {

// An accepted socket talks to the application only through the TUN and the stack's reader: a hop
// inside this machine, with no loss and no queue of a network to keep short. A pacing congestion
// control (bbr, where it is the machine's default) spaces the download out to its estimate of
// that hop, and its pacing timers and deferred sends run on the relay's threads, which the
// tunnel's decryption keeps busy: the flow then moves a good part less than the same relay into
// a loopback socket. A loss-based control just fills the window. Best effort: where neither may
// be chosen, the machine's default stays.
void useUnpacedControl(tun2socks::TCPConn& conn) {
  if (conn.SetCongestionControl("cubic")) return;
  (void)conn.SetCongestionControl("reno");
}

}  // namespace

boost::asio::awaitable<Status> tcpFlow::Accept(Context ctx) {
  if (accepted) co_return Status{};
  if (refused) co_return Fail(tun2socks::ErrRequestNotPending);
  Result<std::shared_ptr<tun2socks::TCPConn>> c = co_await req->Accept(std::move(ctx));
  if (!c) {
    refused = true;
    co_return Fail(c.error());
  }
  accepted = *c;
  useUnpacedControl(*accepted);
  conn = accepted;
  co_return Status{};
}

void tcpFlow::Refuse() {
  if (accepted || refused) return;
  refused = true;
  req->Refuse();
}

void Runtime::HandleTCP(std::shared_ptr<tun2socks::TCPRequest> request) {
  // The owner closes and waits for the runtime before its last reference goes, so a flow holds
  // none (its release inside a flow's task would wait for that task).
  Runtime* self = this;
  bool started = wg_->Spawn(ex_, [self, request](const Context&) -> boost::asio::awaitable<void> {
    tcpFlow f{.req = request};
    Status st = co_await self->handleTCP(f);
    if (f.conn) (void)f.conn->Close();
    f.Refuse();
    if (!st) {
      const packet::FlowID& id = request->FlowID();
      self->logf("DEBUG", Sprintf("tcp flow failed source=%s destination=%s error=%v",
                                  id.Source.String(), id.Destination.String(), st.error()));
    }
  });
  if (!started) request->Refuse();
}

boost::asio::awaitable<Status> Runtime::handleTCP(tcpFlow& f) {
  const uint64_t epoch = directEpoch_.load();
  const packet::FlowID id = f.req->FlowID();
  auto [dest, release] =
      co_await acquireDestination(ctx_, id.Destination.ip, id.Destination.port, true);
  struct onExit {
    tcpFlow& f;
    const flowDestination& d;
    std::function<void()>& release;
    ~onExit() {
      if (d.Source == split::kSourceFakeIP) {
        if (f.conn) (void)f.conn->Close();
        f.Refuse();
      }
      release();
    }
  } exit_steps{f, dest, release};

  if (dest.Source == split::kSourceFakeIP && dest.Action == split::RouteAction::Block) {
    logf("DEBUG", Sprintf("split tcp fake-ip blocked reason=%s", fakeIPBlockReason(dest.Rule)));
    f.Refuse();
    co_return Status{};
  }
  if (id.Destination.port == 53) {
    if (auto* r = routerAs<TCPDNSRouter>()) {
      if (Status st = co_await f.Accept(ctx_); !st) co_return st;
      co_return co_await handleDNSTCP(f.conn, id, *r);
    }
  }
  const bool dns_destination = isDNSFailClosedDestination(id.Destination);
  if (!dns_destination && dest.Source != split::kSourceFakeIP &&
      classifierHasDomainRules(split().get())) {
    // The decision may hang on the application's first bytes: accept first.
    if (Status st = co_await f.Accept(ctx_); !st) co_return st;
    auto sniffed = co_await sniffTCPDestination(f.conn, dest);
    dest = std::move(sniffed.first);
    f.conn = std::move(sniffed.second);
  }
  switch (dest.Action) {
    case split::RouteAction::Direct:
      if (dns_destination) {
        logf("DEBUG", Sprintf("split tcp dns fail-closed destination=%s rule=%s source=%s",
                              id.Destination.String(), dest.Rule, dest.Source));
        co_return co_await handleProxyTCP(f, dest.Target);
      }
      logf("DEBUG", Sprintf("split tcp direct destination=%s rule=%s source=%s",
                            id.Destination.String(), dest.Rule, dest.Source));
      co_return co_await handleDirectTCP(f, dest.Target, epoch, id.Source);
    case split::RouteAction::Block:
      logf("DEBUG", Sprintf("split tcp block destination=%s rule=%s source=%s",
                            id.Destination.String(), dest.Rule, dest.Source));
      f.Refuse();
      co_return Status{};
    default:
      co_return co_await handleProxyTCP(f, dest.Target);
  }
}

boost::asio::awaitable<Status> Runtime::handleProxyTCP(tcpFlow& f, const packet::AddrPort& target) {
  Result<protocol::TargetAddr> t = targetAddrFromAddrPort(target);
  if (!t) {
    f.Refuse();
    co_return Fail(t.error());
  }
  protocol::TargetAddr to = *t;
  Result<std::shared_ptr<stream::Session>> session = co_await dialer_->OpenStream(ctx_, to);
  if (!session) {
    logf("DEBUG", Sprintf("proxy tcp open failed err=%s dst=%s", runtimeErrorKind(session.error()),
                          target.String()));
    f.Refuse();
    co_return Fail(session.error());
  }
  std::shared_ptr<stream::Session> s = *session;
  CancelRegistration closer = ctx_.OnCancel([s] { (void)s->Close(); });
  if (Status st = co_await f.Accept(ctx_); !st) {
    (void)s->Close();
    co_return st;
  }
  Status run = co_await s->Run(ctx_, f.conn);
  if (!run) {
    logf("DEBUG", Sprintf("proxy tcp run failed err=%s dst=%s", runtimeErrorKind(run.error()),
                          target.String()));
    co_return run;
  }
  co_return Status{};
}

}  // namespace velto::veltovpn
