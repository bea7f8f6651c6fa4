#include "daemon/run/run.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "apiutil/net.h"
#include "base/format.h"
#include "base/test_point.h"
#include "base/unicode.h"
#include "base/worker_group.h"
#include "control/server/server.h"
#include "controldns/dialer.h"
#include "daemon/compose/compose.h"
#include "daemon/run/control_plane_dialer.h"
#include "engine/dnslockdown/control_plane_view.h"
#include "engine/firewall/guards.h"
#include "engine/netconfig/metrics.h"
#include "engine/netmon/netmon.h"
#include "heapprof/heapprof.h"
#include "log/logx/logx.h"
#include "platform/machine/winerror.h"
#include "platform/process/process.h"
#include "platform/sysproxy/sysproxy.h"
#include "sockets/socketopt/socketopt.h"
#include "state/words.h"
#include "sysproxy/agent.h"

namespace velto::daemon {

namespace asio = boost::asio;

namespace {

// The error of a process that no service manager's dispatcher started.
constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;
constexpr uint32_t kServiceWaitHintMs = 10000;

asio::awaitable<Error> runServer(control::server::Server* s, Context ctx) {
  Status st = co_await s->Run(std::move(ctx));
  co_return st ? Error() : st.error();
}

// The control plane's own DNS resolver over the dialer, with the daemon's two providers.
std::shared_ptr<apiutil::HostResolver> newDefaultControlPlaneHostResolver(
    std::shared_ptr<apiutil::NetworkDialer> dialer, const config::Paths& paths, Clock& clock) {
  controldns::ResolverOptions o;
  o.UserDNSProvider = [paths, &clock] {
    return controlPlaneTrustedLocalDNSEndpoints(paths, clock);
  };
  o.SystemDNSProvider = [&clock] { return controlPlaneSystemDNS(clock); };
  o.NetworkDialer = std::move(dialer);
  o.clock = &clock;
  return std::shared_ptr<apiutil::HostResolver>(controldns::NewResolver(std::move(o)));
}

using NetworkMonitorFactory = std::function<Result<std::unique_ptr<netmon::Monitor>>()>;

// Network monitors on the daemon's pool, with this machine's interface metrics.
// The service's production seams, but for the monitor a failed start-up auto-connect waits on:
// the daemon's own network monitor.
class daemonServiceSeams final : public control::ServiceSeams {
 public:
  explicit daemonServiceSeams(NetworkMonitorFactory monitors) : monitors_(std::move(monitors)) {}
  Result<std::unique_ptr<netmon::Monitor>> newAutoConnectMonitor() override {
    return monitors_();
  }

 private:
  NetworkMonitorFactory monitors_;
};

NetworkMonitorFactory networkMonitorFactory(IoPool& pool,
                                            std::shared_ptr<netconfig::InterfaceMetrics> metrics) {
  return [&pool, metrics]() -> Result<std::unique_ptr<netmon::Monitor>> {
    return netmon::New({.executor = pool.executor(),
                        .interfaceMetric = [metrics](netmon::AddressFamily family, int index,
                                                     const std::string& name) -> Result<uint32_t> {
                          return metrics->Get(index, name, family).Metric;
                        }});
  };
}

// The packet runtimes' network: the same monitors and metrics, the one control-plane dialer
// state, and the host resolver told of every network change. A test run keeps the per-link DNS in
// the emulated store and leaves the machine's resolver alone; every other daemon uses the
// machine's.
compose::DaemonEngines daemonEngines(netconfig::ControlPlaneDialerState& control_plane,
                                     std::shared_ptr<netconfig::InterfaceMetrics> metrics,
                                     const NetworkMonitorFactory& new_monitor,
                                     apiutil::BackendEnv& env, dnsguard::Guard& dns_guard,
                                     std::shared_ptr<dnslockdown::controlPlaneDNSRegistry> dns) {
  compose::DaemonEngines engines{
      .network = {.controlPlaneDialer = &control_plane,
                  .metrics = std::move(metrics),
                  .newNetworkMonitor = new_monitor,
                  .notifyHostResolverNetworkChange =
                      [&env] { apiutil::NotifyDefaultHostResolverNetworkChange(env); }},
      .newLocalProxyNetworkMonitor = new_monitor};
  engines.network.dnsGuard = &dns_guard;
  engines.network.controlPlaneDNS = std::move(dns);
  const char* emulated_dns = std::getenv("VELTO_EMULATED_LINK_DNS");
  engines.network.emulatedLinkDNS = emulated_dns != nullptr && *emulated_dns != '\0';
  return engines;
}

// The control-plane DNS inputs answered by the registry for the daemon's life; the restore puts
// back what they were.
RestoreFunc bindControlPlaneDNSLockdown(std::shared_ptr<dnslockdown::controlPlaneDNSRegistry> r) {
  auto active = controlPlaneDNSLockdownActive;
  auto recorded = controlPlaneSystemDNSEndpoints;
  controlPlaneDNSLockdownActive = [r] { return dnslockdown::ControlPlaneDNSLockdownActive(*r); };
  controlPlaneSystemDNSEndpoints = [r] {
    std::vector<controldns::AddrPort> out;
    for (const dnslockdown::dnsServerEndpoint& e : dnslockdown::ControlPlaneSystemDNSEndpoints(*r)) {
      out.push_back({.Addr = e.Addr, .Port = e.Port});
    }
    return out;
  };
  return [active, recorded] {
    controlPlaneDNSLockdownActive = active;
    controlPlaneSystemDNSEndpoints = recorded;
  };
}

// The kill switch on the kernel's nftables, in this process's network namespace. Its tables are
// its state, so a guard made here finds what an earlier daemon installed. The process's one DNS
// guard is on the same engine and made here for the same reason: every DNS lock-down backend
// shares it, so its owner table goes only when it is cleared or the process ends, never with a
// dropped backend.
struct daemonPacketFilter {
  explicit daemonPacketFilter(const config::Paths& paths)
      : engine(firewall::NewNftablesEngine()),
        killSwitch(*engine, {.persistPath = (std::filesystem::path(paths.StateFile).parent_path() /
                                             std::string(firewall::kKillSwitchBatchFile))
                                                .string()}),
        dns(*engine) {}
  std::unique_ptr<firewall::Engine> engine;
  firewall::KillSwitchGuard killSwitch;
  firewall::DNSGuard dns;
};

// The composition's options for this daemon: its pool, packet filter, store and clock, and the
// backend environment its service's sockets share.
compose::DaemonOptions daemonOptions(std::string_view version, std::string_view lifecycle,
                                     state::Store& store, Clock& clock, IoPool& pool,
                                     daemonPacketFilter& filter, bool net_admin,
                                     apiutil::BackendEnv& env,
                                     const NetworkMonitorFactory& new_monitor) {
  compose::DaemonOptions o;
  o.ioPool = &pool;
  o.killSwitchGuard = &filter.killSwitch;
  o.service.dnsGuard = &filter.dns;
  // The same capability changes the packet filter: without it (a user's own daemon) the kill
  // switch is the service's to own.
  if (!net_admin) {
    o.service.killSwitchUnavailable =
        "this daemon cannot change the packet filter (no CAP_NET_ADMIN); the kill switch is the "
        "service's";
  }
  o.version = std::string(version);
  o.store = &store;
  o.lifecycle = std::string(lifecycle);
  o.clock = &clock;
  o.service.backendEnv = &env;
  // The same mark on the daemon's other inet sockets: the tunnel client, the local proxy and the
  // PAC listener, the exit-IP probes; node ping opens its sockets through env's dialer.
  o.service.socketMark = env.socket_control;
  o.service.seams = std::make_shared<daemonServiceSeams>(new_monitor);
  // The desktop installer's download cache: "updates" in the configuration folder.
  o.service.guiUpdateDownloadDir =
      (std::filesystem::path(store.Paths().ConfigDir) / "updates").string();
  if (env.resolver) {
    o.service.resolverStatus = [&env] { return apiutil::DefaultHostResolverStatus(env); };
  }
  return o;
}

// The line a daemon started by hand prints on its standard error once it serves; served is set.
// The server's seams of a daemon started by hand: it says on its standard error where it serves.
class announcingSeams final : public control::server::ServerSeams {
 public:
  explicit announcingSeams(bool& served) : served_(served) {}
  void serving(std::string_view addr, int pid, std::string_view log_path) override {
    served_ = true;
    std::string line = Sprintf("velto daemon serving on %s (pid %d, log %s)\n", std::string(addr),
                               pid, log_path.empty() ? std::string("none") : std::string(log_path));
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }

 private:
  bool& served_;
};

}  // namespace

std::function<std::vector<controldns::AddrPort>(const Context&)> observePrimaryLinkDNSEndpoints =
    [](const Context&) {
      return controldns::ResolvConfSystemDNSProvider(controldns::ReadSystemResolvConf)().Endpoints;
    };
std::function<bool()> controlPlaneDNSLockdownActive = [] { return false; };
std::function<std::vector<controldns::AddrPort>()> controlPlaneSystemDNSEndpoints = [] {
  return std::vector<controldns::AddrPort>{};
};

// ---- entry ----

Status Run(const Context& ctx, std::string_view version, std::string_view lifecycle,
           state::Store& store, const RunOptions& opts) {
  auto [handled, err] = runPlatformDaemon(ctx, version, lifecycle, store, opts);
  if (handled) return err ? Status(Fail(err)) : Status();
  return runControlDaemon(ctx, version, lifecycle, store, opts);
}

std::pair<bool, Error> runPlatformDaemon(const Context& ctx, std::string_view version,
                                         std::string_view lifecycle, state::Store& store,
                                         const RunOptions& opts) {
  auto [word, ok] = state::ParseDaemonLifecycle(lifecycle);
  if (!ok || word.str() != "windows") return {false, Error()};
  windowsDaemonServiceHandler h;
  h.parent = ctx;
  h.workingDir = windowsServiceRuntimeWorkingDir();
  std::string v(version);
  h.run = [v, &store, &opts](const Context& c) {
    return runControlDaemon(c, v, "windows", store, opts);
  };
  Error e = opts.runAsService ? opts.runAsService("veltod", h)
                              : platform::WinErr(kErrorFailedServiceControllerConnect);
  if (!e) return {true, Error()};
  if (platform::IsWinErr(e, kErrorFailedServiceControllerConnect)) return {false, Error()};
  return {true, e};
}

void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    logx::Warnf("raise the open file limit to %d: %v", lim.rlim_max,
                Error::FromCode(std::error_code(errno, std::generic_category())));
  }
}

Status runControlDaemon(const Context& ctx, std::string_view version, std::string_view lifecycle,
                        state::Store& store, const RunOptions& given) {
  raiseOpenFileLimit();
  if (std::string point = ArmedTestPoint(); !point.empty()) {
    logx::Warnf("test pause point armed: %s", point);
  }
  // The daemon is the process whose heap profile is asked for: its allocations are sampled from
  // here on, while the same program's command-line runs take no samples (and no stack traces).
  heapprof::SetSampleRate(heapprof::kDefaultSampleRate);
  Clock& clock = RequiredClock(given.clock);
  apiutil::BackendEnv env = apiutil::ServiceBackendEnv(clock);
  // The control-plane dialer's one state for the daemon's life: the backend client dials
  // through it, and whatever applies tunnel routes switches it.
  auto control_plane = std::make_shared<netconfig::ControlPlaneDialerState>();
  RunOptions opts = given;
  // Every socket of the backend path carries the mark the kill switch lets through; marking
  // needs CAP_NET_ADMIN, so it is bound only where it works.
  const bool net_admin = socketopt::CanMarkSockets();
  if (net_admin) env.socket_control = socketopt::ServiceMarkControl();
  if (!opts.controlPlaneNetworkDialer) {
    opts.controlPlaneNetworkDialer =
        controlPlaneNetworkDialerOver(control_plane, env.socket_control);
  }
  RestoreFunc restore = installControlPlaneHostResolver(ctx, store.Paths(), env, opts);

  // The daemon's one I/O pool: the control server, the connections' runtimes and their datagrams
  // run on it. It outlives the server, whose teardown still runs coroutines on it.
  IoPool pool(IoPool::Options{.threads = 2});
  // The interface metrics of this machine's emulation, for every monitor the daemon makes; the
  // monitors are made on the calling thread, so they watch the daemon's own namespace.
  auto metrics = std::make_shared<netconfig::InterfaceMetrics>();
  auto new_monitor = networkMonitorFactory(pool, metrics);
  // The daemon's view of the user settings: its system-proxy scheduler never starts, so nothing
  // reads or writes it; each user's agent writes that user's own.
  platform::sysproxy::UserProxyStore proxy_settings;

  daemonPacketFilter filter(store.Paths());
  compose::DaemonOptions o =
      daemonOptions(version, lifecycle, store, clock, pool, filter, net_admin, env, new_monitor);
  // The packet runtimes' network: the same monitors and metrics, the one control-plane dialer
  // state, and the host resolver told of every network change.
  // The DNS lock-down registered for the control-plane resolver: while one runs, the resolver's
  // system servers are the ones it recorded before it took the machine's DNS over.
  auto lockdown_dns = std::make_shared<dnslockdown::controlPlaneDNSRegistry>();
  compose::DaemonEngines engines =
      daemonEngines(*control_plane, metrics, new_monitor, env, filter.dns, lockdown_dns);
  RestoreFunc restore_dns = bindControlPlaneDNSLockdown(lockdown_dns);
  o.service.systemProxy = {.store = &proxy_settings,
                           .userRuntimeRoot = std::string(sysproxy::kUserRuntimeRoot)};
  // A daemon started by hand says on its standard error where it serves and when it ends; under
  // a service manager the readiness message and the manager's own journal say that.
  const bool by_hand = announcesOnConsole(lifecycle);
  bool served = false;
  if (by_hand) o.seams = std::make_shared<announcingSeams>(served);
  auto server = compose::NewDaemonServer(std::move(o), std::move(engines));
  if (!server) {
    restore_dns();
    restore();
    return Fail(server.error());
  }

  Error err = pool.RunMain(runServer(server->get(), ctx));
  server->reset();
  pool.Stop();
  restore_dns();
  restore();
  // A failure is printed by the command line; an orderly stop has no other word.
  if (served && !err) {
    std::fprintf(stderr, "velto daemon stopped\n");
    std::fflush(stderr);
  }
  return err ? Status(Fail(err)) : Status();
}

bool announcesOnConsole(std::string_view lifecycle) {
  auto [word, ok] = state::ParseDaemonLifecycle(lifecycle);
  if (ok && word.str() != "unmanaged") return false;
  // A blank NOTIFY_SOCKET turns readiness off, as the readiness sender reads it.
  const char* notify = std::getenv("NOTIFY_SOCKET");
  return notify == nullptr || unicode::TrimSpace(notify).empty();
}

// ---- the service handler ----

std::pair<bool, uint32_t> windowsDaemonServiceHandler::Execute(
    const std::vector<std::string>&, ServiceQueue<ServiceChangeRequest>& requests,
    ServiceQueue<platform::ServiceStatus>& statuses) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  platform::ServiceStatus pending;
  pending.State = platform::kServiceStartPending;
  pending.WaitHint = kServiceWaitHintMs;
  statuses.Push(pending);

  // The completion queue of one: set once by the daemon task, read here.
  std::mutex mu;
  std::optional<Error> result;
  auto deliver = [&](Error e) {
    {
      std::lock_guard lk(mu);
      result = std::move(e);
    }
    requests.Wake();
  };
  auto delivered = [&] {
    std::lock_guard lk(mu);
    return result.has_value();
  };

  // The daemon runs as the one worker of this group while this thread answers the dispatcher.
  WorkerGroup task;
  // The working directory is entered before the task starts, so a failure to enter it is a
  // result the first check below always sees: the service never reports running then.
  if (!workingDir.empty() && ::chdir(workingDir.c_str()) != 0) {
    deliver(errors::Errorf(
        "set service working directory: %w",
        Error::FromCode(std::error_code(errno, std::generic_category()), "chdir " + workingDir)));
  } else {
    (void)task.Go("daemon", [&, c = ctx](const Context&) {
      Status st = run ? run(c) : Status();
      deliver(st ? Error() : st.error());
    });
  }

  auto finish = [&]() -> std::pair<bool, uint32_t> {
    task.Wait();
    Error e;
    {
      std::lock_guard lk(mu);
      e = *result;
    }
    cancel();
    uint32_t code = !e || errors::Is(e, ErrCanceled) ? 0 : 1;
    return {false, code};
  };

  if (delivered()) return finish();
  platform::ServiceStatus running;
  running.State = platform::kServiceRunning;
  running.Accepts = kServiceAcceptStop | kServiceAcceptShutdown;
  statuses.Push(running);

  for (;;) {
    std::optional<ServiceChangeRequest> req = requests.Pop(delivered);
    if (!req) return finish();
    switch (req->Cmd) {
      case platform::kServiceControlStop:
      case kServiceControlShutdown: {
        platform::ServiceStatus stopping;
        stopping.State = platform::kServiceStopPending;
        stopping.WaitHint = kServiceWaitHintMs;
        statuses.Push(stopping);
        cancel();
        return finish();  // waits for the daemon without limit
      }
      case kServiceControlInterrogate:
        statuses.Push(req->CurrentStatus);
        break;
      default:
        break;  // pause, continue and the rest are not accepted
    }
  }
}

void dispatchEmulatedService(windowsDaemonServiceHandler& handler,
                             ServiceQueue<ServiceChangeRequest>& requests,
                             ServiceQueue<platform::ServiceStatus>& statuses) {
  auto [specific, code] = handler.Execute({}, requests, statuses);
  platform::ServiceStatus stopped;
  stopped.State = platform::kServiceStopped;
  stopped.Win32ExitCode = code;
  if (specific) stopped.ServiceSpecificExitCode = code;
  statuses.Push(stopped);
}

std::string windowsServiceRuntimeWorkingDir() {
  auto exe = platform::CurrentExecutable();
  if (exe && !exe->empty()) return std::filesystem::path(*exe).parent_path().string();
  return "/opt/VeltoCLI";
}

// ---- the control-plane resolver's inputs ----

std::function<std::pair<std::shared_ptr<apiutil::NetworkDialer>, RestoreFunc>(const Context&,
                                                                              const config::Paths&)>
controlPlaneNetworkDialerOver(std::shared_ptr<netconfig::ControlPlaneDialerState> state,
                              socketopt::SocketControlFunc mark) {
  return [state, mark](const Context&, const config::Paths&) {
    return std::pair<std::shared_ptr<apiutil::NetworkDialer>, RestoreFunc>{
        std::make_shared<ControlPlaneNetworkDialer>(state, mark), nullptr};
  };
}

RestoreFunc installControlPlaneHostResolver(const Context& ctx, const config::Paths& paths,
                                            apiutil::BackendEnv& env, const RunOptions& opts) {
  std::shared_ptr<apiutil::NetworkDialer> dialer;
  RestoreFunc hook_restore;
  if (opts.controlPlaneNetworkDialer) {
    std::tie(dialer, hook_restore) = opts.controlPlaneNetworkDialer(ctx, paths);
  }
  if (!hook_restore) hook_restore = [] {};
  RestoreFunc dialer_restore = [] {};
  if (dialer) {
    dialer_restore = [&env, prev = env.dialer] { env.dialer = prev; };
    env.dialer = dialer;
  }
  // The resolver's own sockets carry the daemon's mark as well when there is one.
  std::shared_ptr<apiutil::NetworkDialer> resolver_dialer = dialer;
  if (!resolver_dialer && env.socket_control) {
    resolver_dialer = std::make_shared<controldns::SystemNetworkDialer>(env.socket_control);
  }
  std::shared_ptr<apiutil::HostResolver> resolver =
      opts.newControlPlaneHostResolver
          ? opts.newControlPlaneHostResolver(dialer, paths)
          : newDefaultControlPlaneHostResolver(resolver_dialer, paths, RequiredClock(opts.clock));
  if (!resolver) {
    return [dialer_restore, hook_restore] {
      dialer_restore();
      hook_restore();
    };
  }
  RestoreFunc resolver_restore = [&env, prev = env.resolver] { env.resolver = prev; };
  env.resolver = std::move(resolver);
  return [resolver_restore, dialer_restore, hook_restore] {
    resolver_restore();
    dialer_restore();
    hook_restore();
  };
}

controldns::SystemDNSProviderResult controlPlaneSystemDNS(Clock& clock) {
  std::vector<controldns::AddrPort> recorded =
      controldns::FilterSystemDNSEndpoints(controlPlaneSystemDNSEndpoints());
  if (controlPlaneDNSLockdownActive() || !recorded.empty()) {
    // While a lock-down holds DNS, observing the link would only see the lock-down's own.
    if (recorded.empty()) return {};
    return {std::move(recorded), "lockdown-snapshot"};
  }
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(2), clock);
  std::vector<controldns::AddrPort> seen =
      controldns::FilterSystemDNSEndpoints(observePrimaryLinkDNSEndpoints(ctx));
  cancel();
  if (seen.empty()) return {};
  return {std::move(seen), "observer"};
}

namespace {

// A fresh store whose lock wait is short: a lookup made while this very process holds the
// state lock falls to the resolver's other tiers within a second instead of deadlocking.
Result<state::PersistentState> loadStateBounded(const config::Paths& paths, Clock& clock) {
  state::Store::LockWait wait;
  wait.limit = std::chrono::seconds(1);
  wait.report_after = std::chrono::hours(1);
  wait.clock = &clock;
  state::Store store(paths, wait);
  return store.Load();
}

bool splitPolicy(std::string_view p) {
  return p == "split" || p == "gfwlist" || p == "proxy-region" || p == "bypass-region";
}

}  // namespace

std::vector<std::string> builtinRegionalDirectDNS() {
  return {"114.114.114.114", "119.29.29.29", "223.5.5.5"};
}

std::vector<controldns::AddrPort> controlPlaneTrustedLocalDNSEndpoints(const config::Paths& paths,
                                                                       Clock& clock) {
  auto st = loadStateBounded(paths, clock);
  if (!st) return {};
  if (st->Mode.Transport.str() != "veltovpn" || !splitPolicy(st->Mode.Policy.str())) return {};
  auto settings = config::LoadSplitDNSConfig(paths);
  if (!settings) return {};
  std::vector<std::string> list = settings->LocalDirectDNS;
  if (list.empty()) list = controlPlaneModeDerivedLocalDNS(*settings, paths, clock);
  std::vector<controldns::AddrPort> kept;
  for (const std::string& entry : list) {
    auto ep = parseControlPlaneTrustedLocalDNSEndpoint(entry);
    if (!ep) continue;
    if (std::find(kept.begin(), kept.end(), *ep) != kept.end()) continue;
    kept.push_back(*ep);
  }
  return controldns::FilterSystemDNSEndpoints(kept);
}

std::vector<std::string> controlPlaneModeDerivedLocalDNS(const config::SplitDNSConfig& settings,
                                                         const config::Paths& paths, Clock& clock) {
  if (settings.Explicit && !settings.Policy.empty() && settings.Policy != "dual-auto") return {};
  auto st = loadStateBounded(paths, clock);
  if (!st) return {};
  if (st->Mode.Transport.str() == "veltovpn" && st->Mode.Policy.str() == "bypass-region" &&
      unicode::EqualFold(unicode::TrimSpace(st->Mode.Region), "cn")) {
    return builtinRegionalDirectDNS();
  }
  return {};
}

namespace {

std::optional<asio::ip::address> parseIP(std::string_view text) {
  boost::system::error_code ec;
  asio::ip::address a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().scope_id() != 0) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_unspecified()) return std::nullopt;
  return a;
}

std::optional<uint16_t> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

std::optional<controldns::AddrPort> parseControlPlaneTrustedLocalDNSEndpoint(
    std::string_view text) {
  std::string t = unicode::TrimSpace(text);
  if (t.empty()) return std::nullopt;
  // Address and port: "192.0.2.1:5353" or "[2001:db8::1]:53".
  size_t colon = t.rfind(':');
  bool bracketed = t.front() == '[';
  bool v4_port = colon != std::string::npos && t.find(':') == colon && !bracketed;
  if ((bracketed && colon != std::string::npos && colon > 0 && t[colon - 1] == ']') || v4_port) {
    std::string_view host = std::string_view(t).substr(0, colon);
    if (bracketed) host = host.substr(1, host.size() - 2);
    std::optional<uint16_t> port = parsePort(std::string_view(t).substr(colon + 1));
    if (!port) return std::nullopt;
    // A bracketed form holds an IPv6 address; a bare one with a port an IPv4 address.
    boost::system::error_code ec;
    asio::ip::address raw = asio::ip::make_address(std::string(host), ec);
    if (ec || raw.is_v6() != bracketed) return std::nullopt;
    std::optional<asio::ip::address> a = parseIP(host);
    if (!a || *port == 0) return std::nullopt;
    return controldns::AddrPort{*a, *port};
  }
  if (bracketed) return std::nullopt;
  std::optional<asio::ip::address> a = parseIP(t);
  if (!a) return std::nullopt;
  return controldns::AddrPort{*a, 53};
}

}  // namespace velto::daemon
