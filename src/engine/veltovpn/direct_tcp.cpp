// Direct TCP: a flow whose decision is direct is dialled over the physical network and relayed.
// Every dial and connection belongs to a generation; CloseDirectSessions ends one at once, so no
// direct connection outlives a tightened mode.
#include <boost/asio/ip/tcp.hpp>
#include <chrono>

#include "base/format.h"
#include "base/task_group.h"
#include "base/thread_wait.h"
#include "bytepool/bytepool.h"
#include "engine/veltovpn/internal.h"
#include "engine/veltovpn/veltovpn.h"
#include "stream/pooled_read.h"
#include "stream/splice.h"
#include "stream/tcp_conn.h"

namespace velto::veltovpn {

// The dials in progress of one generation.
struct pendingDials {
  std::mutex mu;
  int64_t n = 0;
  ContextCondition zero;
  void Add() {
    std::lock_guard l(mu);
    n++;
  }
  void Done() {
    std::lock_guard l(mu);
    if (--n == 0) zero.NotifyAll();
  }
  void Wait() {
    std::unique_lock l(mu);
    zero.Wait(l, [&] { return n == 0; });
  }
};

Result<std::pair<std::string, std::string>> directTCPDialTarget(const packet::AddrPort& target) {
  if (!target.ip)
    return Fail(errors::Errorf("unsupported direct TCP target address %s", target.String()));
  packet::AddrPort t{.ip = packet::Unmap(*target.ip), .port = target.port};
  return std::pair{std::string(t.ip->v6 ? "tcp6" : "tcp4"), t.String()};
}

Error normalizeTCPRelayError(Error err) {
  if (!err || errors::Is(err, ErrEOF) || errors::Is(err, ErrClosedConnection)) return {};
  return err;
}

Error firstTCPRelayError(const std::vector<Error>& errs) {
  for (const Error& e : errs) {
    if (e) return e;
  }
  return {};
}

void closeConnWrite(stream::Conn& conn) {
  if (!conn.CloseWrite()) (void)conn.Close();
}

Result<std::pair<Context, std::function<void()>>> Runtime::beginDirectDial(uint64_t epoch) {
  std::lock_guard l(directMu_);
  if (epoch != directEpoch_.load() || directDials_.ctx.Done()) return Fail(ErrCanceled);
  std::shared_ptr<pendingDials> p = directDials_.pending;
  p->Add();
  auto once = std::make_shared<std::once_flag>();
  return std::pair{directDials_.ctx,
                   std::function<void()>([p, once] { std::call_once(*once, [&] { p->Done(); }); })};
}

Result<std::function<void()>> Runtime::trackDirectTCP(std::shared_ptr<stream::Conn> conn,
                                                      uint64_t epoch) {
  if (!conn) return std::function<void()>([] {});
  {
    std::lock_guard l(directMu_);
    if (epoch == directEpoch_.load()) {
      directConns_.insert(conn);
      return std::function<void()>([this, conn] {
        std::lock_guard l2(directMu_);
        directConns_.erase(conn);
      });
    }
  }
  (void)conn->Close();
  return Fail(ErrCanceled);
}

void Runtime::closeDirectTCPConns() {
  std::vector<std::shared_ptr<stream::Conn>> conns;
  {
    std::lock_guard l(directMu_);
    conns.assign(directConns_.begin(), directConns_.end());
  }
  for (auto& c : conns) (void)c->Close();
}

void Runtime::CloseDirectSessions() {
  std::lock_guard closing(directCloseMu_);
  directDialGeneration old;
  std::vector<std::shared_ptr<stream::Conn>> conns;
  {
    std::lock_guard l(directMu_);
    old = directDials_;
    auto [gctx, gcancel] = Context::WithCancel(ctx_);
    directDials_ = {gctx, gcancel, std::make_shared<pendingDials>()};
    directEpoch_.fetch_add(1);
    conns.assign(directConns_.begin(), directConns_.end());
  }
  old.cancel();
  for (auto& c : conns) (void)c->Close();
  if (udp_) udp_->ResetDirect();
  if (auto* r = routerAs<DirectQueryCloser>()) r->CloseDirectQueries();
  old.pending->Wait();
}

static boost::asio::awaitable<copyResult> copyDirection(std::string direction, stream::Conn& from,
                                                        stream::Conn& to) {
  copyResult res{.direction = std::move(direction)};
  Context ctx = Context::Background();
  // Socket to socket (every flow but a sniffed one, whose first bytes sit in a wrapper): the
  // kernel moves the bytes, which never cross user memory.
  auto* from_tcp = dynamic_cast<stream::TCPConn*>(&from);
  auto* to_tcp = dynamic_cast<stream::TCPConn*>(&to);
  bool copied = false;
  if (from_tcp != nullptr && to_tcp != nullptr) {
    stream::SpliceResult r = co_await stream::SpliceCopy(ctx, *from_tcp, *to_tcp);
    res.n = r.n;
    res.err = r.err;
    copied = !errors::Is(r.err, stream::ErrSpliceUnavailable);
  }
  for (; !copied;) {
    Result<bytepool::Buffer> got =
        co_await stream::ReadPooled(ctx, from, bytepool::RelayPool(), 32 * 1024);
    if (!got) {
      res.err = got.error();
      break;
    }
    bytepool::Buffer buf = std::move(*got);
    std::span<const uint8_t> data(buf.data(), buf.size());
    Result<size_t> w = co_await to.Write(ctx, data);
    if (!w) {
      res.err = w.error();
      break;
    }
    res.n += static_cast<int64_t>(*w);
  }
  closeConnWrite(to);
  res.err = normalizeTCPRelayError(res.err);
  co_return res;
}

boost::asio::awaitable<std::tuple<int64_t, int64_t, Error>> Runtime::runDirectTCPWithStats(
    Context ctx, std::shared_ptr<stream::Conn> client, std::shared_ptr<stream::Conn> remote) {
  // The copies run on no context of their own: the runtime's end closes both connections, so
  // they end as closed connections, which are no error of the relay.
  CancelRegistration closer = ctx.OnCancel([client, remote] {
    (void)client->Close();
    (void)remote->Close();
  });
  auto results = std::make_shared<std::vector<copyResult>>();
  auto mu = std::make_shared<std::mutex>();
  {
    TaskGroup g(Context::Background());
    auto run = [results, mu](std::string dir, std::shared_ptr<stream::Conn> from,
                             std::shared_ptr<stream::Conn> to) -> boost::asio::awaitable<void> {
      copyResult r = co_await copyDirection(std::move(dir), *from, *to);
      std::lock_guard l(*mu);
      results->push_back(std::move(r));
    };
    g.Spawn(ex_, run("client_to_remote", client, remote));
    g.Spawn(ex_, run("remote_to_client", remote, client));
    co_await g.Wait();
  }
  closer.Stop();
  (void)remote->Close();
  int64_t up = 0, down = 0;
  std::vector<Error> errs;
  for (const copyResult& r : *results) {
    (r.direction == "client_to_remote" ? up : down) = r.n;
    errs.push_back(r.err);
  }
  co_return std::tuple{up, down, firstTCPRelayError(errs)};
}

static std::string endpointText(const std::optional<boost::asio::ip::tcp::endpoint>& ep) {
  if (!ep) return "";
  const auto a = ep->address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep->port());
  return a.to_string() + ":" + std::to_string(ep->port());
}

boost::asio::awaitable<Status> Runtime::handleDirectTCP(tcpFlow& f, const packet::AddrPort& target,
                                                        uint64_t epoch,
                                                        const packet::AddrPort& client) {
  auto refuse = [&] { f.Refuse(); };
  Result<std::pair<std::string, std::string>> dt = directTCPDialTarget(target);
  if (!dt) {
    refuse();
    co_return Fail(dt.error());
  }
  auto [network, address] = *dt;
  Result<std::pair<Context, std::function<void()>>> begun = beginDirectDial(epoch);
  if (!begun) {
    refuse();
    co_return Fail(begun.error());
  }
  auto [dial_ctx, done] = *begun;
  const MonoTime start = clock_->Monotonic();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Monotonic() - start)
        .count();
  };
  Result<std::shared_ptr<stream::Conn>> remote =
      co_await directDialer_->DialContext(dial_ctx, network, address);
  if (!remote) {
    done();
    logf("DEBUG", Sprintf("split tcp direct dial failed client=%s destination=%s network=%s "
                          "elapsed_ms=%d error=%v",
                          client.String(), target.String(), network, elapsed_ms(), remote.error()));
    refuse();
    co_return Fail(remote.error());
  }
  Result<std::function<void()>> untrack = trackDirectTCP(*remote, epoch);
  done();
  if (!untrack) {
    refuse();
    co_return Fail(untrack.error());
  }
  std::string local_text, remote_text;
  if (auto* t = dynamic_cast<stream::TCPConn*>(remote->get())) {
    local_text = endpointText(t->LocalEndpoint());
    remote_text = endpointText(t->RemoteEndpoint());
  }
  logf("DEBUG",
       Sprintf("split tcp direct dial ok client=%s destination=%s network=%s local=%s "
               "remote=%s elapsed_ms=%d",
               client.String(), target.String(), network, local_text, remote_text, elapsed_ms()));
  if (Status accepted = co_await f.Accept(ctx_); !accepted) {
    (void)(*remote)->Close();
    (*untrack)();
    co_return accepted;
  }
  auto [up, down, err] = co_await runDirectTCPWithStats(ctx_, f.conn, *remote);
  logf("DEBUG", Sprintf("split tcp direct close err=%s client_to_remote_bytes=%d "
                        "remote_to_client_bytes=%d duration_ms=%d client=%s destination=%s "
                        "error=%v",
                        runtimeErrorKind(err), up, down, elapsed_ms(), client.String(),
                        target.String(), err));
  (*untrack)();
  if (err) co_return Fail(err);
  co_return Status{};
}

}  // namespace velto::veltovpn
