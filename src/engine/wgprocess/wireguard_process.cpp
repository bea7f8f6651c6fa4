// The WireGuard process: start, the reconfigure hook, the endpoint switch with its rollback, the
// LAN reload, the handshake wait and the process's reports.
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_context.h"
#include "base/thread_wait.h"
#include "base/unicode.h"
#include "engine/netconfig/applied.h"
#include "engine/packetnet/plans.h"
#include "engine/wgprocess/wgprocess.h"
#include "engine/wireguard/tun.h"
#include "netaddr/prefix.h"
#include "netaddr/text.h"
#include "traffic/traffic.h"

namespace velto::wgprocess {
namespace {

using netconfig::networkReconfigureCause;

inline constexpr Duration kProbeInterval = std::chrono::milliseconds(250);
inline constexpr Duration kRollbackTimeout = std::chrono::seconds(5);
// The client's device carries one machine's traffic to one peer: two crypto workers keep the
// per-peer pipeline busy while one waits, and keep the daemon's threads the same whatever the
// processor count (the device's default is one per processor, up to 8).
inline constexpr size_t kClientCryptoWorkers = 2;

const Error& errNotActive() {
  static const Error e = Error::New("wireguard runtime is not active");
  return e;
}

// The claimed device with the bytes that cross it counted: what the engine reads went up the
// tunnel, what it writes came down.
class trafficTUN final : public wireguard::Tun {
 public:
  trafficTUN(std::unique_ptr<wireguard::Tun> dev, std::shared_ptr<traffic::Counter> counter)
      : dev_(std::move(dev)), counter_(std::move(counter)) {}
  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset) override {
    Result<size_t> n = dev_->Read(bufs, sizes, offset);
    if (n) {
      uint64_t total = 0;
      for (size_t i = 0; i < *n; ++i) total += sizes[i];
      counter_->Uploaded += total;
    }
    return n;
  }
  Status Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    Status st = dev_->Write(bufs, offset);
    if (st) {
      uint64_t total = 0;
      for (auto b : bufs) total += b.size() - offset;
      counter_->Downloaded += total;
    }
    return st;
  }
  int MTU() override { return dev_->MTU(); }
  size_t BatchSize() override { return dev_->BatchSize(); }
  Status Close() override { return dev_->Close(); }

 private:
  std::unique_ptr<wireguard::Tun> dev_;
  std::shared_ptr<traffic::Counter> counter_;
};

int64_t parseInt64(std::string_view v) {
  int64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec == std::errc::result_out_of_range) {
    return !v.empty() && v.front() == '-' ? std::numeric_limits<int64_t>::min()
                                          : std::numeric_limits<int64_t>::max();
  }
  if (ec != std::errc() || end != v.data() + v.size()) return 0;
  return out;
}

std::string probeEndpoint(const netaddr::IPText& ip, int port) {
  return netaddr::JoinHostPort(netaddr::FormatIP(ip), port);
}

// "ERROR: (velto-wg) 2006/01/02 15:04:05 message" on standard output.
void stdoutEngineLog(std::string_view line) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stdout, "ERROR: (velto-wg) %s %.*s\n", stamp, static_cast<int>(line.size()),
               line.data());
  std::fflush(stdout);
}

class wireGuardProcess final : public packet::Process,
                               public packet::WireGuardHandshakeWaiter,
                               public packet::WireGuardEndpointSwitcher,
                               public packet::LocalNetworkReloader,
                               public packet::WireGuardDNSServerLister,
                               public packet::PacketRuntimeDiagnosticsProvider,
                               public packet::TrafficTotalsProvider {
 public:
  struct Parts {
    std::shared_ptr<traffic::Counter> traffic;
    std::unique_ptr<wireguard::Device> device;
    packet::NetworkHandle* network = nullptr;
    std::shared_ptr<netconfig::Binder> binder;
    packet::WireGuardSpec spec;
    std::vector<std::string> probes;
    std::shared_ptr<EndpointEventQueue> events;
    std::shared_ptr<std::atomic<uint64_t>> revision;
    Clock* clock = nullptr;
    ProbeSender probe;
  };
  explicit wireGuardProcess(Parts p) : p_(std::move(p)) {}
  ~wireGuardProcess() override { (void)Close(); }

  void registerReconfigureHook() {
    auto* setter = packet::As<netconfig::NetworkReconfigureHookSetter>(p_.network);
    if (!p_.device || setter == nullptr) return;
    netconfig::networkReconfigureHook hook;
    hook.UpdateBind = [this](const Context&) { return p_.device->BindUpdate(); };
    hook.ApplyResult = [this](const Context&, const netconfig::ReconfigureResult& result,
                              networkReconfigureCause cause) -> Status {
      if (Status st = applyReconfigureResult(result); !st) return st;
      if (cause != networkReconfigureCause::reconfigureCauseExceptionUpdate) ++*p_.revision;
      return {};
    };
    clear_hook_ = setter->SetReconfigureHook(std::move(hook));
  }

  // ---- Process ----
  Status Close() override {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    if (clear_hook_) {
      clear_hook_();
      clear_hook_ = nullptr;
    }
    if (p_.device) {
      std::lock_guard ipc(ipc_mu_);
      (void)p_.device->Close();
    }
    return {};
  }

  // ---- handshake wait ----
  boost::asio::awaitable<Status> WaitWireGuardHandshake(Context ctx) override {
    if (std::optional<Status> at_once = handshakeWaitNeeded()) co_return *at_once;
    // On a strand of its own: the clock's wake-up of a sleep is then never handled beside the
    // sleep's own start, whatever executor the caller awaits on.
    const boost::asio::any_io_executor strand =
        MakeStrand(co_await boost::asio::this_coro::executor);
    co_return co_await boost::asio::co_spawn(strand, awaitHandshake(std::move(ctx)),
                                             boost::asio::use_awaitable);
  }
  // The wait between probes is a timer on the clock, awaited: no thread waits for the peer.
  boost::asio::awaitable<Status> awaitHandshake(Context ctx) {
    Clock& clock = *p_.clock;
    MonoTime next = clock.Monotonic();
    Error probe_err;
    for (;;) {
      if (std::optional<Status> done = handshakeRound(ctx, HandshakeTime{}, &probe_err)) {
        co_return *done;
      }
      next += kProbeInterval;
      Status slept = co_await SleepFor(ctx, clock, next - clock.Monotonic());
      if (!slept || ctx.Done()) co_return Fail(handshakeNotObserved(ctx, probe_err));
    }
  }
  std::optional<Time> LatestWireGuardHandshake() override {
    // Beside the sets and the close (a closed device answers with an error), never behind an
    // endpoint switch's wait.
    std::lock_guard ipc(ipc_mu_);
    if (!p_.device) return std::nullopt;
    Result<HandshakeTime> latest = latestHandshake();
    if (!latest || latest->IsZero()) return std::nullopt;
    return Time::FromUnix(latest->sec, latest->nsec);
  }

  // ---- endpoint switch ----
  std::function<void()> WireGuardEndpointEvents(
      std::function<void(const packet::WireGuardEndpointEvent&)> fn) override {
    if (!p_.events) return nullptr;
    return p_.events->Subscribe(std::move(fn));
  }
  uint64_t WireGuardNetworkRevision() override { return p_.revision ? p_.revision->load() : 0; }
  bool WireGuardEndpointFamilyUnavailable(const std::string& endpoint) override {
    auto hp = netaddr::SplitHostPort(endpoint);
    if (!hp || !netaddr::ParseIP(hp->first, true)) return false;
    return wireGuardFamilyUnavailable(p_.binder.get(), hp->first);
  }

  Status SwitchWireGuardEndpoint(const Context& ctx, int index, uint64_t revision) override {
    std::lock_guard lk(mu_);
    if (closed_ || !p_.device || p_.network == nullptr) return Fail(errNotActive());
    if (WireGuardNetworkRevision() != revision) return Fail(packet::ErrWireGuardNetworkChanged);
    const packet::WireGuardSpec old = currentSpec();
    auto selected = wireguard::SelectServerCandidate(old.UAPIConfig, old.PeerEndpoints,
                                                     old.ServerCandidates, index);
    if (!selected) return Fail(selected.error());
    if (old.PeerEndpoints.size() == 1 && selected->peer_endpoints.size() == 1 &&
        old.PeerEndpoints[0] == selected->peer_endpoints[0]) {
      return {};
    }
    auto since = latestHandshake();
    if (!since) return Fail(since.error());
    packet::WireGuardSpec next = old;
    next.UAPIConfig = selected->uapi_config;
    next.PeerEndpoints = selected->peer_endpoints;
    auto exceptions = packetnet::wireGuardEndpointExceptions(next);
    if (!exceptions) return Fail(exceptions.error());
    auto* updater = packet::As<netconfig::WireGuardLANBypassUpdater>(p_.network);
    if (updater == nullptr)
      return Fail(Error::New("wireguard network cannot update endpoint routes"));
    if (Status st = updater->UpdateExceptions(ctx, *exceptions); !st) {
      return Fail(errors::Errorf("update wireguard endpoint route: %w", st.error()));
    }
    Error failure;
    if (WireGuardNetworkRevision() != revision) {
      failure = packet::ErrWireGuardNetworkChanged;
    } else if (Status st = ipcSet(next.UAPIConfig); !st) {
      failure = st.error();
    } else if (Status w = waitWireGuardHandshakeAfter(ctx, *since); !w) {
      failure = w.error();
    } else if (WireGuardNetworkRevision() != revision) {
      failure = packet::ErrWireGuardNetworkChanged;
    }
    if (failure) return Fail(rollback(*updater, old, failure));
    std::lock_guard s(spec_mu_);
    p_.spec = std::move(next);
    ++failovers_;
    return {};
  }

  // ---- LAN reload ----
  Status ReloadLocalNetwork(const Context& ctx, const engine::LocalNetworkMode& mode,
                            packet::NetworkHandle* network) override {
    std::lock_guard lk(mu_);
    if (closed_ || !p_.device) return Fail(errNotActive());
    if (network == nullptr) return Fail(Error::New("wireguard network handle is not available"));
    packet::WireGuardSpec next = currentSpec();
    next.LocalNetwork = mode;
    auto exceptions = packetnet::wireGuardEndpointExceptions(next);
    if (!exceptions) {
      return Fail(errors::Errorf("rebuild wireguard exceptions for local network reload: %w",
                                 exceptions.error()));
    }
    auto* updater = packet::As<netconfig::WireGuardLANBypassUpdater>(network);
    if (updater == nullptr) {
      return Fail(Error::New("wireguard network handle does not support LAN bypass reload"));
    }
    if (Status st = updater->UpdateExceptions(ctx, *exceptions); !st) {
      return Fail(errors::Errorf("update wireguard LAN bypass routes: %w", st.error()));
    }
    std::lock_guard s(spec_mu_);
    p_.spec = std::move(next);
    return {};
  }

  // ---- reports ----
  std::vector<std::string> WireGuardDNSServers() override {
    auto* reporter = packet::As<packet::NetworkConfigStatusReporter>(p_.network);
    if (reporter == nullptr) return {};
    std::vector<std::string> out;
    for (const std::string& ep :
         wireGuardHandshakeProbeEndpoints(reporter->NetworkConfigStatus().DNSServers)) {
      out.push_back(netaddr::SplitHostPort(ep)->first);
    }
    return out;
  }

  std::optional<engine::PacketRuntimeDiagnostics> PacketRuntimeDiagnostics() override {
    std::lock_guard s(spec_mu_);
    engine::PacketRuntimeDiagnostics d;
    d.Kind = "wireguard";
    const auto& cands = p_.spec.ServerCandidates;
    if (!cands.empty()) {
      engine::WireGuardRuntimeDiagnostics wg;
      wg.Candidates = static_cast<int64_t>(cands.size());
      wg.FailoverTotal = failovers_;
      if (p_.spec.PeerEndpoints.size() == 1) {
        for (size_t i = 0; i < cands.size(); ++i) {
          if (cands[i] == p_.spec.PeerEndpoints[0]) {
            wg.PreferredCandidate = static_cast<int64_t>(i) + 1;
            break;
          }
        }
      }
      d.WireGuard = wg;
    }
    return d;
  }

  traffic::Totals TrafficTotals() override {
    if (!p_.traffic) return {};
    return {.Available = true,
            .Unit = "inner_ip",
            .Uploaded = p_.traffic->Uploaded.load(),
            .Downloaded = p_.traffic->Downloaded.load()};
  }

 private:
  packet::WireGuardSpec currentSpec() {
    std::lock_guard s(spec_mu_);
    return p_.spec;
  }

  Status ipcSet(std::string_view text) {
    std::lock_guard ipc(ipc_mu_);
    return p_.device->IpcSet(text);
  }

  Status applyReconfigureResult(const netconfig::ReconfigureResult& result) {
    std::string text;
    for (const auto& ep : result.ResolvedEndpoints) {
      if (ep.PublicKey.empty() || ep.Endpoint.empty()) continue;
      text += "public_key=" + ep.PublicKey + "\nendpoint=" + ep.Endpoint + "\n";
    }
    if (text.empty()) return {};
    return ipcSet(text);
  }

  Result<HandshakeTime> latestHandshake() {
    Result<std::string> text = p_.device->IpcGet();
    if (!text) return Fail(errors::Errorf("read wireguard status: %w", text.error()));
    return wireGuardLatestHandshakeFromUAPI(*text);
  }

  // What a handshake wait ends with before its first probe: none when it has to wait.
  std::optional<Status> handshakeWaitNeeded() {
    if (!p_.device) return Fail(errNotActive());
    if (p_.probes.empty()) {
      if (candidateCount() < 2) return Status{};
      return Fail(Error::New("wireguard candidate health probe has no tunnel route"));
    }
    return std::nullopt;
  }
  // One round of a handshake wait: its result once a handshake newer than `since` is seen (or
  // the status cannot be read), else none after a probe, whose error is kept in *probe_err.
  std::optional<Status> handshakeRound(const Context& ctx, HandshakeTime since, Error* probe_err) {
    Result<HandshakeTime> hs = latestHandshake();
    if (!hs) return Fail(hs.error());
    if (*hs > since) return Status{};
    Status sent = p_.probe(ctx, p_.probes);
    *probe_err = sent ? Error{} : sent.error();
    return std::nullopt;
  }
  static Error handshakeNotObserved(const Context& ctx, const Error& probe_err) {
    if (probe_err) {
      return errors::Errorf("wireguard handshake was not observed after probe failure: %w",
                            probe_err);
    }
    return errors::Errorf("wireguard handshake was not observed: %w", ctx.Err());
  }

  // The endpoint switch's wait, on its thread (the switch holds the process's lock).
  Status waitWireGuardHandshakeAfter(const Context& ctx, HandshakeTime since) {
    if (std::optional<Status> at_once = handshakeWaitNeeded()) return *at_once;
    Clock& clock = *p_.clock;
    std::mutex m;
    ContextCondition cond;
    bool ticked = false;
    MonoTime next = clock.Monotonic();
    TimerHandle timer;
    Error probe_err;
    for (;;) {
      if (std::optional<Status> done = handshakeRound(ctx, since, &probe_err)) {
        timer.Stop();
        return *done;
      }
      next += kProbeInterval;
      {
        std::lock_guard lk(m);
        ticked = false;
      }
      // Notified under the lock: once the waiter holds it again, the callback touches nothing of
      // this frame any more.
      timer = clock.AtFunc(next, [&] {
        std::lock_guard lk(m);
        ticked = true;
        cond.NotifyAll();
      });
      std::unique_lock lk(m);
      if (!cond.Wait(lk, ctx, [&] { return ticked; }) || ctx.Done()) {
        lk.unlock();
        // Stop waits for nothing: make sure a callback that already started has finished
        // before its captures go away.
        if (!timer.Stop()) {
          std::unique_lock again(m);
          cond.Wait(again, Context(), [&] { return ticked; });
        }
        return Fail(handshakeNotObserved(ctx, probe_err));
      }
    }
  }

  size_t candidateCount() {
    std::lock_guard s(spec_mu_);
    return p_.spec.ServerCandidates.size();
  }

  Error rollback(netconfig::WireGuardLANBypassUpdater& updater, const packet::WireGuardSpec& old,
                 const Error& failure) {
    auto [ctx, cancel] = Context::WithTimeout(Context(), kRollbackTimeout, *p_.clock);
    Error route_err;
    if (auto exceptions = packetnet::wireGuardEndpointExceptions(old); !exceptions) {
      route_err = exceptions.error();
    } else if (Status st = updater.UpdateExceptions(ctx, *exceptions); !st) {
      route_err = st.error();
    }
    Error engine_err;
    if (Status st = ipcSet(old.UAPIConfig); !st) engine_err = st.error();
    cancel();
    if (route_err || engine_err) {
      if (auto* setter = packet::As<netconfig::PacketRuntimeStatusSetter>(p_.network)) {
        setter->setPacketRuntimeStatus(engine::TunnelState("degraded"),
                                       "wireguard endpoint rollback failed");
      }
    }
    std::vector<Error> all = {failure};
    if (route_err) all.push_back(route_err);
    if (engine_err) all.push_back(engine_err);
    return all.size() == 1 ? failure : errors::Join(std::move(all));
  }

  Parts p_;
  std::mutex mu_;       // Close, the switch and the LAN reload
  std::mutex ipc_mu_;   // every set the process makes, and the engine's close
  std::mutex spec_mu_;  // spec and failovers
  std::function<void()> clear_hook_;
  bool closed_ = false;
  uint64_t failovers_ = 0;
};

}  // namespace

HandshakeTime wireGuardLatestHandshakeFromUAPI(std::string_view text) {
  HandshakeTime latest, cur;
  auto close_peer = [&] {
    if (cur.sec > 0 && cur.nsec >= 0 && cur.nsec <= 999'999'999 && cur > latest) latest = cur;
    cur = {};
  };
  size_t at = 0;
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = unicode::TrimSpaceView(text.substr(at, nl - at));
    at = nl + 1;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = unicode::TrimSpaceView(line.substr(eq + 1));
    if (key == "public_key") {
      close_peer();
    } else if (key == "last_handshake_time_sec") {
      cur.sec = parseInt64(value);
    } else if (key == "last_handshake_time_nsec") {
      cur.nsec = parseInt64(value);
    }
  }
  close_peer();
  return latest;
}

std::vector<std::string> wireGuardHandshakeProbeEndpoints(const std::vector<std::string>& dns) {
  std::vector<std::string> out;
  for (const std::string& entry : dns) {
    std::string_view s = unicode::TrimSpaceView(entry);
    if (s.empty()) continue;
    std::string host(s);
    if (auto hp = netaddr::SplitHostPort(s)) host = hp->first;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    std::optional<netaddr::IPText> ip = netaddr::ParseIP(host, true);
    if (!ip) continue;
    std::string ep = probeEndpoint(*ip, 53);
    if (std::find(out.begin(), out.end(), ep) == out.end()) out.push_back(std::move(ep));
  }
  return out;
}

std::vector<std::string> wireGuardFallbackHandshakeProbeEndpoints(
    const std::vector<std::string>& interface_addresses) {
  bool v4 = false, v6 = false;
  for (const std::string& a : interface_addresses) {
    auto prefix = netaddr::ParsePrefix(unicode::TrimSpaceView(a));
    if (!prefix) continue;
    (prefix->addr.v6 ? v6 : v4) = true;
  }
  if (v4) return {"192.0.2.1:9"};
  if (v6) return {"[2001:db8::1]:9"};
  return {};
}

Status sendWireGuardHandshakeProbeDefault(const Context&,
                                          const std::vector<std::string>& endpoints) {
  Error last;
  for (const std::string& text : endpoints) {
    auto ep = wireguard::ParseEndpoint(text);
    if (!ep) {
      last = ep.error();
      continue;
    }
    const int fd = ::socket(ep->addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = Error::FromCode(std::error_code(errno, std::system_category()), "socket");
      continue;
    }
    Error err;
    const uint8_t zero = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&ep->addr), ep->len) != 0) {
      err = Error::FromCode(std::error_code(errno, std::system_category()), "connect");
    } else if (::send(fd, &zero, 1, MSG_NOSIGNAL) != 1) {
      err = Error::FromCode(std::error_code(errno, std::system_category()), "write");
    }
    if (::close(fd) != 0 && !err) {
      err = Error::FromCode(std::error_code(errno, std::system_category()), "close");
    }
    if (!err) return {};
    last = err;
  }
  if (last) return Fail(last);
  return {};
}

Result<std::shared_ptr<packet::Process>> startDaemonWireGuard(const Context& ctx,
                                                              packet::Tunnel& tunnel,
                                                              packet::NetworkHandle* network,
                                                              const packet::PacketRuntimeSpec& rs,
                                                              Options options) {
  (void)ctx;
  Clock& clock = RequiredClock(options.clock);
  if (!rs.WireGuard) return Fail(Error::New("wireguard spec is required"));
  const packet::WireGuardSpec& spec = *rs.WireGuard;
  if (spec.UAPIConfig.empty()) return Fail(Error::New("wireguard UAPI config is required"));

  // Claim the device: from now on this start owns it and closes it on any failure.
  auto* owner = packet::As<packet::WireGuardTUNOwner>(&tunnel);
  if (owner == nullptr) {
    return Fail(Error::New("windows wireguard tunnel does not expose a file-backed TUN device"));
  }
  auto claimed = owner->WireGuardTUN();
  if (!claimed) return Fail(errors::Errorf("claim wireguard tun device: %w", claimed.error()));
  if (!*claimed) return Fail(Error::New("wireguard tun owner returned nil device"));

  wireguard::ErrorLogger log = options.log ? options.log : stdoutEngineLog;
  std::shared_ptr<netconfig::Binder> binder;
  if (auto* p = packet::As<netconfig::SocketBinderProvider>(network)) binder = p->SocketBinder();
  std::unique_ptr<wireguard::Bind> standard =
      options.newStdBind ? options.newStdBind() : wireguard::NewStdBind();
  std::unique_ptr<wireguard::Bind> bind = newWireGuardBindPlatform(binder, std::move(standard));
  auto revision = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<EndpointEventQueue> events;
  if (spec.ServerCandidates.size() > 1) {
    events = std::make_shared<EndpointEventQueue>();
    bind = newWireGuardFailureBind(std::move(bind), binder, events, revision);
  }

  auto counter = std::make_shared<traffic::Counter>();
  std::unique_ptr<wireguard::Tun> tun =
      options.newTun ? options.newTun(std::move(*claimed)) : wireguard::NewTun(std::move(*claimed));
  auto counted = std::make_unique<trafficTUN>(std::move(tun), counter);
  Result<std::unique_ptr<wireguard::Device>> device;
  if (options.newDevice) {
    device = options.newDevice(std::move(counted), std::move(bind), log);
  } else {
    device =
        wireguard::NewDevice(std::move(counted), std::move(bind),
                             {.clock = &clock, .log = log, .workers = kClientCryptoWorkers});
  }
  if (!device) return Fail(device.error());

  // A failed set closes the whole engine device, which owns the TUN side and the bind: closing
  // the TUN alone would leave the engine's threads and sockets running.
  if (Status st = (*device)->IpcSet(spec.UAPIConfig); !st) {
    (void)(*device)->Close();
    return Fail(errors::Errorf("apply wireguard config: %w", st.error()));
  }
  if (Status st = (*device)->Up(); !st) {
    (void)(*device)->Close();
    return Fail(errors::Errorf("bring wireguard device up: %w", st.error()));
  }

  std::vector<std::string> probes = wireGuardHandshakeProbeEndpoints(spec.DNS);
  if (probes.empty() && spec.ServerCandidates.size() > 1) {
    probes = wireGuardFallbackHandshakeProbeEndpoints(spec.InterfaceAddresses);
  }
  auto proc = std::make_shared<wireGuardProcess>(wireGuardProcess::Parts{
      .traffic = counter,
      .device = std::move(*device),
      .network = network,
      .binder = binder,
      .spec = spec,
      .probes = std::move(probes),
      .events = events,
      .revision = revision,
      .clock = &clock,
      .probe = options.probe ? options.probe : sendWireGuardHandshakeProbeDefault});
  proc->registerReconfigureHook();
  return std::shared_ptr<packet::Process>(proc);
}

}  // namespace velto::wgprocess
