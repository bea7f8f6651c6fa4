// The veltovpn process's parts as fakes for its start, close, reloads and upstream switch: each
// part logs to one shared call log, a chosen step fails, and the tunnel clients of a hot
// upstream are the shared fake client (support/fake_veltosocks_client.h).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "engine/split/split.h"
#include "engine/veltovpn/veltovpn_process.h"
#include "support/fake_applied_network.h"
#include "support/fake_tunnel_dialer.h"
#include "support/fake_veltosocks_client.h"
#include "support/io_loop.h"
#include "support/test_support.h"

namespace velto::veltovpn::processfx {

namespace fs = std::filesystem;
using testing::FakeCallLog;

// One shared sentinel for the scripted failures, so a test can tell the step it made fail from a
// genuine error of a real part.
inline const Error kStepFailed = Error::Sentinel("step failed");

inline fs::path RuleFixture() {
  return testing::SourceDir() / "tests/engine/veltovpn/testdata/rules";
}

// Declared ahead because HotSettings calls it before its body appears. The default argument stands
// here and must not be repeated on the definition below.
inline packet::PacketRuntimeSpec Settings(const fs::path& rules = RuleFixture());

// Settings of a hot upstream on protocol 36 (the pool's).
inline packet::PacketRuntimeSpec HotSettings() {
  // The dereferences that follow rely on Settings filling in VeltoVPN, Endpoint and Secrets;
  // dropping one of them there breaks this function too.
  packet::PacketRuntimeSpec spec = Settings();
  spec.VeltoVPN->HotUpstream = true;
  spec.VeltoVPN->Endpoint->SSVersion = 36;
  spec.VeltoVPN->Endpoint->AuthUID = 7;
  spec.VeltoVPN->Secrets->AuthKey = std::vector<uint8_t>(24, 1);
  return spec;
}

// Builds a complete daemon spec over a rules directory with builtin, zones and custom below it. A
// test that needs other rules passes its own root and keeps the remaining values.
inline packet::PacketRuntimeSpec Settings(const fs::path& rules) {
  packet::VeltoVPNSpec s;
  s.BuiltinListsDir = (rules / "builtin").native();
  s.ZoneCacheDir = (rules / "zones").native();
  s.CustomRulesDir = (rules / "custom").native();
  s.Endpoint = packet::VeltoVPNEndpointSpec{.Server = "10.0.0.1",
                                            .ServerPort = 443,
                                            .PublicKey = std::string(64, 'a'),
                                            .Method = "chacha20-ietf-poly1305",
                                            .SSVersion = 35};
  s.Secrets = packet::VeltoVPNSecretsSpec{.UDPSessionKey = std::vector<uint8_t>(32, 7)};
  // One IPv4 address with a prefix length and one bare IPv6 address, so a start from these
  // settings has both families and both spellings to parse.
  s.Netconfig = packet::VeltoVPNNetconfigSpec{
      .MTU = 1400, .InterfaceAddresses = {"198.19.0.1/30", "fdfe::1"}, .DNS = {"198.19.0.2"}};
  packet::PacketRuntimeSpec spec{.Backend = "daemon", .Kind = "veltovpn"};
  spec.VeltoVPN = s;
  return spec;
}

// Accepts a flow and drops its reference on return, so nothing is read, answered or kept.
struct NullHandler final : tun2socks::TransportHandler {
  void HandleTCP(std::shared_ptr<tun2socks::TCPRequest>) override {}
  void HandleUDP(std::shared_ptr<tun2socks::UDPConn>) override {}
};

// The runtime with no optional operation.
class FakeBareRuntime : public veltoVPNRuntimeHandle {
 public:
  // Keeps a reference to the log, so the log must outlive this runtime, including copies of the
  // shared pointer held by a process.
  explicit FakeBareRuntime(FakeCallLog& log) : log_(log) {}
  void Close() override { log_.Record("CloseRuntime"); }
  void Wait() override { log_.Record("WaitRuntime"); }
  // Goes through Wait, so the log shows "WaitRuntime" whether the caller blocked or awaited. It
  // finishes without suspending.
  boost::asio::awaitable<void> Join() override {
    Wait();
    co_return;
  }
  std::shared_ptr<tun2socks::TransportHandler> Handler() override { return handler_; }
  // The injector is held by a strong reference until another one replaces it or the fake goes
  // away. A test can compare it with the part it expects to be wired in.
  void SetUDPInjector(std::shared_ptr<UDPInjector> i) override {
    log_.Record("SetUDPInjector");
    injector = std::move(i);
  }
  std::shared_ptr<UDPInjector> injector;  // the last one set

 protected:
  FakeCallLog& log_;
  std::shared_ptr<NullHandler> handler_ = std::make_shared<NullHandler>();
};

// The runtime with every optional operation the process asks for.
class FakeFullRuntime final : public FakeBareRuntime,
                              public veltoVPNUDPByDestCloser,
                              public veltoVPNSplitClassifierUpdater,
                              public veltoVPNDirectSessionCloser,
                              public veltoVPNRuntimeDiagnosticsReporter,
                              public veltoVPNDNSRouterRotator,
                              public veltoVPNEgressRefresher,
                              public veltoVPNIdleEgressRefresher,
                              public veltoVPNUpstreamPortSetter {
 public:
  using FakeBareRuntime::FakeBareRuntime;
  // The destination is ignored: the log shows that the call came, not which address it named.
  void CloseUDPByDest(const std::optional<netaddr::IPText>&) override {
    log_.Record("CloseUDPByDest");
  }
  void UpdateSplitClassifier(dnsrouter::ClassifierRef c) override {
    log_.Record("UpdateSplitClassifier");
    // Updates may come from another thread than the test's, so a reader of classifier should take
    // mu as well. The log entry is written before the lock, so seeing it does not yet mean that
    // the new classifier is stored.
    std::lock_guard lk(mu);
    classifier = std::move(c);
  }
  void CloseDirectSessions() override { log_.Record("CloseDirectSessions"); }
  // A fixed nonzero count, different from the stack's TCPActive of 2, so a combined report shows
  // which part a number came from.
  engine::VeltoVPNRuntimeDiagnostics RuntimeDiagnostics() override { return {.DirectTCP = 4}; }
  void RotateDNSRouter() override { log_.Record("RotateDNSRouter"); }
  void RefreshEgressAfterNetworkChange() override { log_.Record("RefreshEgress"); }
  void RefreshIdleEgressAfterNetworkChange() override { log_.Record("RefreshIdleEgress"); }
  void SetUpstreamServerPort(int port) override {
    // The port becomes part of the entry, for example "SetUpstreamServerPort 8443", so a test can
    // check the value and its place in the call order with one comparison.
    log_.Record("SetUpstreamServerPort " + std::to_string(port));
  }

  std::mutex mu;
  dnsrouter::ClassifierRef classifier;
};

// Stands in for the packet stack with no thread or device behind it: Close and Wait return at once
// and leave just their log entries, which makes the shutdown order readable from the log.
class FakeStack final : public veltoVPNStackLifecycle,
                        public veltoVPNStackCloseErrorReporter,
                        public veltoVPNStackDiagnosticsReporter {
 public:
  explicit FakeStack(FakeCallLog& log) : log_(log) {}
  void Close() override { log_.Record("CloseStack"); }
  void Wait() override { log_.Record("WaitStack"); }
  // Reports success and discards the datagram, without a log entry.
  Status InjectUDP(const packet::AddrPort&, const packet::AddrPort&,
                   std::span<const uint8_t>) override {
    return {};
  }
  // Reads close_error at the time of the call, so a test may set it after the start. Left empty,
  // it means that the stack closed without an error.
  Error CloseError() override { return close_error; }
  engine::Tun2SocksRuntimeDiagnostics RuntimeDiagnostics() override { return {.TCPActive = 2}; }
  Error close_error;

 private:
  FakeCallLog& log_;
};

// Logs what the process asks of the DNS router and lets a test script the outcome of a close, a
// transport reset and an upstream switch.
class FakeRouter final : public veltoVPNDNSRouterHandle {
 public:
  explicit FakeRouter(FakeCallLog& log) : log_(log) {}
  // Null on purpose of the fake: there is no router behind the handle, so code under test can use
  // the handle's own methods but not the router itself.
  std::shared_ptr<DNSRouter> Router() override { return nullptr; }
  Status Close() override {
    log_.Record("CloseRouter");
    // An empty error converts to false and gives success. The call is logged before this choice,
    // so a failing close is in the log too.
    return close_error ? Status(Fail(close_error)) : Status{};
  }
  // Shares Close, so both ways of closing leave the same "CloseRouter" entry and the same result.
  boost::asio::awaitable<Status> CloseAsync() override { co_return Close(); }
  void UpdatePolicyAndLocalDNS(dnsrouter::ClassifierRef, const split::DNSPolicyConfig& p,
                               const std::vector<dnsrouter::Endpoint>&) override {
    // The policy name is part of the entry, so a reload can be checked for the policy it passed on
    // and not just for having happened.
    log_.Record("UpdatePolicyAndLocalDNS " + p.Policy);
  }
  void UpdateFakeIPFilter(dnsrouter::DomainMatcherRef) override {
    log_.Record("UpdateFakeIPFilter");
  }
  std::pair<int, int> ResetTransports() override {
    log_.Record("ResetTransports");
    // Hands back the pair a test put in reset, which starts as {0, 0}.
    return reset;
  }
  veltoVPNFakeIPCounters FakeIPCounters() override { return {}; }
  // Runs the install step under the router's lock, as the real router does.
  Status UpdateTunnelUpstream(const std::vector<dnsrouter::Endpoint>&,
                              std::shared_ptr<dnsrouter::TunnelUDPSelector> selector,
                              std::function<void()> install,
                              std::shared_ptr<dnsrouter::CandidateDialer> datagrams) override {
    log_.Record("UpdateTunnelUpstream");
    // A refused switch returns before install runs and before the fields change, so the selector
    // and datagram dialer from the last successful switch stay in place.
    if (update_error) return Fail(update_error);
    std::lock_guard lk(mu);
    // Runs while mu is held, and std::mutex is not recursive, so an install step must not lock
    // this router's mu. It comes before the two assignments, so during install the fields still
    // show the previous upstream.
    if (install) install();
    this->selector = std::move(selector);
    this->datagrams = std::move(datagrams);
    return {};
  }
  Error close_error;
  Error update_error;
  std::mutex mu;
  // Written under mu together with datagrams; lock it to read the two as one consistent pair.
  std::shared_ptr<dnsrouter::TunnelUDPSelector> selector;
  std::shared_ptr<dnsrouter::CandidateDialer> datagrams;
  std::pair<int, int> reset;

 private:
  FakeCallLog& log_;
};

// The parts of a start, each logging to one call log; a chosen step fails.
struct StartParts {
  // Members are destroyed in reverse order, so loop, clock and log, declared first, outlast the
  // fake parts below that refer to them.
  testing::IoLoop loop;
  FakeClock clock;
  FakeCallLog log;
  testing::FakeTunnel tunnel;
  std::shared_ptr<testing::FakeNetwork> network =
      testing::MakeFakeNetwork<testing::fakenet::Applied>();
  // Read as each fake step runs, so it can change between two starts; an empty or unlisted word
  // fails nothing. "companion" takes effect in NewClient but not in NewStreamClient, which makes
  // no companion.
  std::string fail;  // "client", "companion", "dns", "runtime", "stack"
  // With false the process gets a runtime that implements none of the optional interfaces, which
  // tests how it copes when an operation is not offered.
  bool full_runtime = true;
  // The stream client looks at this when it is closed, but a hot upstream's client is given it
  // when made. For the latter, set it before the client is created.
  Error client_close_error;
  // These three hold the part made last and stay null until their step has succeeded, so a test of
  // a failed start should expect null here.
  std::shared_ptr<FakeStack> stack;
  std::shared_ptr<FakeRouter> router;
  std::shared_ptr<FakeBareRuntime> runtime;
  // Stored before the failure check, so the configuration can be examined even when the runtime
  // step is the one that fails.
  std::optional<RuntimeConfig> runtime_config;
  int mtu = 0;
  // The tunnel clients of a hot upstream, in the order made (the start's first), with their
  // companions and endpoint configurations; prepare scripts each pair as it is made.
  std::function<void(size_t, testing::FakeVeltosocksClient& client,
                     testing::FakeVeltosocksClient& companion)>
      prepare;
  // Guards the three vectors below. They grow while a process makes clients, possibly on the loop,
  // so tests should go through the accessors.
  std::mutex clients_mu;
  std::vector<std::shared_ptr<testing::FakeVeltosocksClient>> clients, companions;
  std::vector<veltosocks::EndpointConfig> client_configs;

  // Null means that client i has not been made yet, which lets a test poll for a replacement
  // client without risking an index out of range.
  std::shared_ptr<testing::FakeVeltosocksClient> Client(size_t i) {
    std::lock_guard lk(clients_mu);
    return i < clients.size() ? clients[i] : nullptr;
  }
  std::shared_ptr<testing::FakeVeltosocksClient> Companion(size_t i) {
    std::lock_guard lk(clients_mu);
    return i < companions.size() ? companions[i] : nullptr;
  }
  size_t ClientsMade() {
    std::lock_guard lk(clients_mu);
    return clients.size();
  }

  // The constructor body runs after the member initialisers, so network already exists when the
  // binder is set on it.
  StartParts() { applied()->binder = std::make_shared<testing::FakeBinder>(); }
  testing::fakenet::Applied* applied() {
    // Gives null if a test has put a network of another type in place of the default one.
    return dynamic_cast<testing::fakenet::Applied*>(network.get());
  }

  // Which parts of a start are the fixture's fakes; the others are the real ones.
  struct Fakes {
    // A false flag sends that step to the base class, so a test can run, for instance, the real
    // DNS runtime between a fake client and a fake stack.
    bool streamClient = true, client = true, dns = true, runtime = true, stack = true;
  };
  class FakeStartParts final : public veltoVPNStartParts {
   public:
    FakeStartParts(StartParts& p, Fakes f) : p_(p), f_(f) {}
    Result<veltoVPNStreamClient> NewStreamClient(LogFunc logf, veltosocks::EndpointConfig cfg,
                                                 const boost::asio::any_io_executor& ex,
                                                 Clock& clock) override {
      if (!f_.streamClient) {
        return veltoVPNStartParts::NewStreamClient(std::move(logf), std::move(cfg), ex, clock);
      }
      // Both client factories use the entry "NewClient", so an expected call order reads the same
      // for a plain and a hot upstream. As in the other fake steps, the entry precedes the failure
      // check, so a failed step is the last creation logged.
      p_.log.Record("NewClient");
      if (p_.fail == "client") return Fail(kStepFailed);
      return veltoVPNStreamClient{std::make_shared<testing::FakeTunnelDialer>(p_.loop.executor()),
                                  [this]() -> boost::asio::awaitable<Status> {
                                    p_.log.Record("CloseClient");
                                    if (p_.client_close_error)
                                      co_return Fail(p_.client_close_error);
                                    co_return Status{};
                                  }};
    }
    Result<std::shared_ptr<veltosocks::Client>> NewClient(LogFunc logf,
                                                          veltosocks::EndpointConfig cfg,
                                                          const boost::asio::any_io_executor& ex,
                                                          Clock& clock) override {
      if (!f_.client) {
        return veltoVPNStartParts::NewClient(std::move(logf), std::move(cfg), ex, clock);
      }
      p_.log.Record("NewClient");
      if (p_.fail == "client") return Fail(kStepFailed);
      auto c = std::make_shared<testing::FakeVeltosocksClient>();
      // Made even when the companion step is to fail, in which case the client holds an error
      // instead. This keeps clients and companions the same length, so index i names the same pair
      // in both.
      auto companion = std::make_shared<testing::FakeVeltosocksClient>();
      if (p_.fail == "companion") {
        c->SetCompanion(Fail(kStepFailed));
      } else {
        c->SetCompanion(std::shared_ptr<veltosocks::Client>(companion));
      }
      if (p_.client_close_error) c->FailClose(p_.client_close_error);
      // Held across prepare and the three pushes, so another thread sees a client together with
      // its companion and configuration. A prepare function must therefore not call Client,
      // Companion or ClientsMade, which take the same lock.
      std::lock_guard lk(p_.clients_mu);
      // The size before the push is the new client's index: 0 for the start's first client, 1 for
      // the next. It runs after the default scripting, so prepare can replace the companion or the
      // close error set above.
      if (p_.prepare) p_.prepare(p_.clients.size(), *c, *companion);
      p_.clients.push_back(c);
      p_.companions.push_back(companion);
      p_.client_configs.push_back(std::move(cfg));
      return std::shared_ptr<veltosocks::Client>(c);
    }
    Result<veltoVPNSplitDNSHandles> NewSplitDNSRuntime(
        const packet::VeltoVPNSpec& spec, veltoVPNSplitDNSParts parts,
        const boost::asio::any_io_executor& ex) override {
      if (!f_.dns) return veltoVPNStartParts::NewSplitDNSRuntime(spec, std::move(parts), ex);
      p_.log.Record("NewSplitDNSRuntime");
      if (p_.fail == "dns") return Fail(kStepFailed);
      // The classifier is the real one, compiled from the spec's rule directories on the fake
      // clock. A broken rule set thus fails this step with its own error rather than with
      // kStepFailed.
      auto c = split::veltoVPNRuntimeSplitClassifierForSpec(&spec, nullptr, p_.clock);
      if (!c) return Fail(c.error());
      p_.router = std::make_shared<FakeRouter>(p_.log);
      return veltoVPNSplitDNSHandles{*c, p_.router, {}};
    }
    Result<std::shared_ptr<veltoVPNRuntimeHandle>> NewRuntime(RuntimeConfig rc) override {
      if (!f_.runtime) return veltoVPNStartParts::NewRuntime(std::move(rc));
      p_.log.Record("NewRuntime");
      p_.runtime_config = rc;
      if (p_.fail == "runtime") return Fail(kStepFailed);
      // Both kinds are kept as FakeBareRuntime; a test that wants the recorded classifier has to
      // cast to FakeFullRuntime.
      p_.runtime = p_.full_runtime ? std::make_shared<FakeFullRuntime>(p_.log)
                                   : std::make_shared<FakeBareRuntime>(p_.log);
      return std::shared_ptr<veltoVPNRuntimeHandle>(p_.runtime);
    }
    Result<std::shared_ptr<veltoVPNStackLifecycle>> NewStack(
        std::shared_ptr<tun2socks::TransportHandler> handler, packet::Tunnel& tunnel, int m,
        bool ipv6, const boost::asio::any_io_executor& ex, Clock& clock) override {
      if (!f_.stack) {
        return veltoVPNStartParts::NewStack(std::move(handler), tunnel, m, ipv6, ex, clock);
      }
      p_.log.Record("NewStack");
      // Recorded before the failure check; 0 afterwards means that the fake stack step was not
      // reached.
      p_.mtu = m;
      if (p_.fail == "stack") return Fail(kStepFailed);
      p_.stack = std::make_shared<FakeStack>(p_.log);
      return std::shared_ptr<veltoVPNStackLifecycle>(p_.stack);
    }

   private:
    StartParts& p_;
    const Fakes f_;
  };

  veltoVPNProcessOptions Options() { return Options(Fakes()); }
  veltoVPNProcessOptions Options(Fakes fakes) {
    // The parts object refers back to this fixture, and the options point at its clock and loop,
    // so a process started with them must be gone before the fixture is destroyed.
    return veltoVPNProcessOptions{.executor = loop.executor(),
                                  .clock = &clock,
                                  .parts = std::make_shared<FakeStartParts>(*this, fakes)};
  }

  // May be called more than once on a fixture. Clients then add up in their vectors, while stack,
  // router and runtime are replaced by the newest.
  Result<std::shared_ptr<packet::Process>> Start(
      const packet::PacketRuntimeSpec& spec = Settings()) {
    return startDaemonVeltoVPN(Context::Background(), tunnel, network.get(), spec, Options());
  }
  // The pointer is borrowed from p and is valid while p keeps the process. It is null for a failed
  // start or for a process of another type.
  daemonVeltoVPNProcess* Started(Result<std::shared_ptr<packet::Process>>& p) {
    return p ? dynamic_cast<daemonVeltoVPNProcess*>(p->get()) : nullptr;
  }
};

}  // namespace velto::veltovpn::processfx
