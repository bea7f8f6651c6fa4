// The WireGuard process and its bind on fakes: a scripted engine device, an inner bind that fails
// sends with chosen codes, the shared fake tunnel and applied network, the fake clock.
#include "engine/wgprocess/wgprocess.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

#include "base/clock.h"
#include "engine/packetnet/logging.h"
#include "sockets/socketerr/socketerr.h"
#include "support/fake_applied_network.h"
#include "support/io_loop.h"

namespace velto::wgprocess {
namespace {

using packet::WireGuardEndpointEvent;
using packet::WireGuardEndpointFailure;
using velto::testing::FakeBinder;
using velto::testing::FakeTunnel;
namespace fakenet = velto::testing::fakenet;

// Keys in the WireGuard configuration text are 32 bytes written as 64 hex digits, so both the
// private key and the peer key are valid in form.
const std::string kKey(64, 'a');
const std::string kPeer(64, 'b');
// The public_key line opens the peer's section, so the endpoint and allowed_ip lines after it
// belong to kPeer. Tests also compare engine texts with this string byte for byte: the start must
// pass it on unchanged, and a rollback must end with it.
const std::string kUAPI = "private_key=" + kKey + "\nreplace_peers=true\npublic_key=" + kPeer +
                          "\nendpoint=192.0.2.10:51820\nallowed_ip=0.0.0.0/0\n";

// Built on the system category, so the code compares equal to a std::errc value once it is taken
// out of the chain. The message begins with "send" and goes on with the system's own wording,
// which is why tests match such messages by prefix only.
Error SysErr(int e) { return Error::FromCode(std::error_code(e, std::system_category()), "send"); }

// The engine as the process sees it: every call logged, sets and gets scripted.
class FakeEngine final : public wireguard::Device {
 public:
  // The text is logged before the scripted outcome is looked up, so a refused set still counts in
  // sets and calls. Each call uses up one entry of set_errors: after {Error{}, X}, the first call
  // succeeds, the second fails with X and later ones succeed again.
  Status IpcSet(std::string_view text) override {
    std::lock_guard lk(mu);
    sets.emplace_back(text);
    calls.push_back("IpcSet");
    if (!set_errors.empty()) {
      Error e = set_errors.front();
      set_errors.erase(set_errors.begin());
      if (e) return Fail(e);
    }
    return {};
  }
  // Unlike set_errors, get_error is not used up: once it is set, each later IpcGet fails until it
  // is cleared.
  Result<std::string> IpcGet() override {
    std::lock_guard lk(mu);
    calls.push_back("IpcGet");
    if (get_error) return Fail(get_error);
    return get_text;
  }
  Status Up() override {
    std::lock_guard lk(mu);
    calls.push_back("Up");
    return up_error ? Status(Fail(up_error)) : Status{};
  }
  Status Down() override { return {}; }
  Status BindUpdate() override {
    std::lock_guard lk(mu);
    calls.push_back("BindUpdate");
    return {};
  }
  Status Close() override {
    std::lock_guard lk(mu);
    calls.push_back("Close");
    closed = true;
    // Counted outside the object as well, because a failed start may destroy the engine before the
    // test can ask it anything.
    ++*closes;
    return {};
  }
  wireguard::DeviceCounters Counters() override { return {}; }
  // Replaces the whole status text, leaving one peer with one handshake time. It takes the lock
  // because tests call it while another thread is inside a wait or a switch that reads the status.
  void SetHandshake(int64_t sec) {
    std::lock_guard lk(mu);
    get_text = "public_key=" + kPeer + "\nlast_handshake_time_sec=" + std::to_string(sec) +
               "\nlast_handshake_time_nsec=0\n";
  }
  int Count(std::string_view call) {
    std::lock_guard lk(mu);
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }

  // Guards the log and the scripts against the thread that runs a wait or a switch. Tests touch
  // the fields directly only before such a thread starts or after it is joined; in between they go
  // through SetHandshake.
  std::mutex mu;
  std::vector<std::string> calls, sets;
  std::vector<Error> set_errors;  // one per IpcSet in order; an empty one succeeds
  Error get_error, up_error;
  std::string get_text = "public_key=" + kPeer + "\n";
  bool closed = false;
  std::shared_ptr<int> closes = std::make_shared<int>(0);  // outlives the engine
  // The engine owns both ends it was given. Tests use them to play the engine's part: a send
  // through bind runs the real failure reporting, and a read or write on tun runs the real traffic
  // counting.
  std::unique_ptr<wireguard::Tun> tun;
  std::unique_ptr<wireguard::Bind> bind;
};

// An inner bind over two real UDP sockets (for the binder to see), whose sends fail as told.
class FakeInnerBind final : public wireguard::Bind {
 public:
  // The sockets exist from construction on, not from Open, so a test can note the descriptor
  // numbers before it hands the bind over, and they stay the same across several Opens.
  explicit FakeInnerBind(bool with_v6 = true) {
    fd4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (with_v6) fd6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  ~FakeInnerBind() override {
    for (int fd : {fd4, fd6}) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Opens nothing and only echoes the port. The word added to the log lets a test check the order
  // of opens and closes made by a wrapper.
  Result<Opened> Open(uint16_t port) override {
    *log += "open ";
    return Opened{.port = port};
  }
  Status Close() override {
    *log += "close ";
    return {};
  }
  Status SetMark(uint32_t) override { return {}; }
  // No packet leaves. The error stays in force for later sends until the test changes or clears
  // it.
  Status Send(std::span<const std::span<const uint8_t>>, const wireguard::Endpoint&) override {
    return send_error ? Status(Fail(send_error)) : Status{};
  }
  int SocketFd(bool ipv6) override { return ipv6 ? fd6 : fd4; }
  // Keeps the handler so that a test can call it directly, as if a socket had reported a late
  // error for an earlier send.
  void SetSendErrorHandler(SendErrorHandler h) override { on_send_error = std::move(h); }

  int fd4 = -1, fd6 = -1;
  Error send_error;
  SendErrorHandler on_send_error;
  // Shared, because the bind itself is moved into a wrapper; the test keeps its own pointer and
  // can still read the log afterwards.
  std::shared_ptr<std::string> log = std::make_shared<std::string>();
};

// Sends one datagram of one byte. The parsed endpoint is dereferenced unchecked, so the text must
// be a valid address with a port, and an IPv6 address needs brackets, as in "[2001:db8::1]:51820".
Status SendOne(wireguard::Bind& b, std::string_view to) {
  const uint8_t byte = 0;
  std::span<const uint8_t> one(&byte, 1);
  auto ep = wireguard::ParseEndpoint(to);
  return b.Send(std::span(&one, 1), *ep);
}

// A family that is left out has no default route. Failure classification depends on this: an
// unreachable IPv6 address means something different when only IPv4 has a route.
netmon::Primary PrimaryOf(bool v4, bool v6) {
  netmon::Primary p;
  if (v4) p.IPv4 = netmon::DefaultRoute{.IfIndex = 2};
  if (v6) p.IPv6 = netmon::DefaultRoute{.IfIndex = 2};
  return p;
}

class WireGuardProcessTest : public ::testing::Test {
 protected:
  WireGuardProcessTest() {
    // Cast back to the concrete fake so that tests can script and inspect it; the process receives
    // it as a plain network handle.
    applied_ = std::dynamic_pointer_cast<fakenet::Applied>(
        velto::testing::MakeFakeNetwork<fakenet::Applied>());
    applied_->binder = binder_;
    binder_->primary = PrimaryOf(true, true);
  }

  // The peer's endpoint equals the first entry of kTwo, so with that list candidate 0 is in use
  // after a start and diagnostics, which count from 1, show 1. The interface address matters when
  // dns is empty: it then decides the fallback probe address.
  packet::PacketRuntimeSpec Spec(std::vector<std::string> candidates,
                                 std::vector<std::string> dns = {"10.0.0.1"}) {
    packet::PacketRuntimeSpec s;
    s.Backend = "daemon";
    s.Kind = "wireguard";
    packet::WireGuardSpec wg;
    wg.UAPIConfig = kUAPI;
    wg.InterfaceAddresses = {"10.9.0.2/32"};
    wg.DNS = std::move(dns);
    wg.PeerEndpoints = {"192.0.2.10:51820"};
    wg.ServerCandidates = std::move(candidates);
    wg.AllowedIPs = {"0.0.0.0/0"};
    s.WireGuard = wg;
    return s;
  }

  // Starts over a tunnel whose device is one end of a packet socket pair.
  Result<std::shared_ptr<packet::Process>> Start(const packet::PacketRuntimeSpec& spec,
                                                 packet::NetworkHandle* network) {
    int sv[2];
    // SOCK_SEQPACKET keeps message boundaries, so one read or write on the test's end is exactly
    // one packet, as on a real TUN device.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    peer_fd_ = sv[1];
    // A start claims the device out of the tunnel, so a FakeTunnel serves one start. Tests that
    // start again first put a new one into tunnel_.
    tunnel_->device = std::move(*tun::Device::Adopt(sv[0], 0, 1420));
    Options o;
    o.clock = &clock_;
    o.log = [](std::string_view) {};
    o.newStdBind = [this] {
      auto b = std::make_unique<FakeInnerBind>();
      // Only an observer: ownership goes to the wrappers and then to the engine. The pointer is
      // good as long as the engine that holds the bind is alive, and the next start repoints it.
      inner_ = b.get();
      return b;
    };
    o.newDevice = [this](std::unique_ptr<wireguard::Tun> t, std::unique_ptr<wireguard::Bind> b,
                         wireguard::ErrorLogger) -> Result<std::unique_ptr<wireguard::Device>> {
      auto d = std::make_unique<FakeEngine>();
      // The scripts are copied when the engine is created, so set_errors_ and up_error_ must be
      // filled before Start. To script a running engine, a test changes engine_ itself.
      d->set_errors = set_errors_;
      d->up_error = up_error_;
      d->closes = engine_closes_;
      d->tun = std::move(t);
      d->bind = std::move(b);
      engine_ = d.get();
      return std::unique_ptr<wireguard::Device>(std::move(d));
    };
    // Reads probe_error_ on each call, so it applies to probes made after it was set. The
    // endpoints are recorded before the outcome is chosen, which makes a failed probe count too.
    o.probe = [this](const Context&, const std::vector<std::string>& eps) -> Status {
      std::lock_guard lk(probe_mu_);
      probes_.push_back(eps);
      return probe_error_ ? Status(Fail(probe_error_)) : Status{};
    };
    return startDaemonWireGuard(Context(), *tunnel_, network, spec, o);
  }
  ~WireGuardProcessTest() override {
    if (peer_fd_ >= 0) ::close(peer_fd_);
  }
  // Switches to candidate 1 on another thread; the engine reports a newer handshake once the
  // switch's wait has armed its first tick.
  Status SwitchSeeingANewHandshake(packet::WireGuardEndpointSwitcher& sw) {
    // The baseline must be in place before the switch begins, since the switch only accepts a
    // handshake newer than the one it read at its start.
    engine_->SetHandshake(100);
    Status result;
    std::thread t([&] { result = sw.SwitchWireGuardEndpoint(Context(), 1, 0); });
    // Blocks until the switch has armed its timer. If 101 were set earlier, the switch could read
    // it as its baseline and would then wait for something newer still; if the clock moved
    // earlier, the advance would fire nothing.
    EXPECT_TRUE(clock_.WaitForTimers(1));
    engine_->SetHandshake(101);
    // One tick of the handshake wait, which is 250 ms. The fake clock moves only here, so the
    // switch cannot time out by itself while the test is slow.
    clock_.Advance(std::chrono::milliseconds(250));
    t.join();
    return result;
  }
  size_t Probes() {
    std::lock_guard lk(probe_mu_);
    return probes_.size();
  }

  FakeClock clock_;
  std::shared_ptr<FakeTunnel> tunnel_ = std::make_shared<FakeTunnel>();
  std::shared_ptr<FakeBinder> binder_ = std::make_shared<FakeBinder>();
  std::shared_ptr<fakenet::Applied> applied_;
  // Points at the engine of the latest start. After a failed start it may dangle, which is why the
  // failure test reads engine_closes_ instead.
  FakeEngine* engine_ = nullptr;
  std::shared_ptr<int> engine_closes_ = std::make_shared<int>(0);
  FakeInnerBind* inner_ = nullptr;
  std::vector<Error> set_errors_;
  Error up_error_, probe_error_;
  std::mutex probe_mu_;
  // Grows over all starts within a test, so index 0 is the first probe of the first process.
  std::vector<std::vector<std::string>> probes_;
  int peer_fd_ = -1;
};

// Candidate 0 is the endpoint that Spec configures and candidate 1 is the one the tests switch to.
const std::vector<std::string> kTwo = {"192.0.2.10:51820", "192.0.2.20:51820"};

TEST_F(WireGuardProcessTest, StartFailuresCloseWhatWasClaimed) {
  struct Case {
    const char* where;
    std::function<void(packet::PacketRuntimeSpec&)> edit;
    std::string error;
    // Tells whether an engine had to be closed. The first three cases must close none; the last
    // two must close it exactly once, which catches a leaked engine as well as a double close.
    bool engine_closed;
  } cases[] = {
      {"no wireguard part", [](auto& s) { s.WireGuard.reset(); }, "wireguard spec is required",
       false},
      {"empty uapi", [](auto& s) { s.WireGuard->UAPIConfig.clear(); },
       "wireguard UAPI config is required", false},
      {"claimed already", [this](auto&) { tunnel_->claimed = true; },
       "claim wireguard tun device: tun device is already closed or transferred", false},
      {"set fails", [this](auto&) { set_errors_ = {Error::New("bad private_key on line 1")}; },
       "apply wireguard config: bad private_key on line 1", true},
      {"up fails", [this](auto&) { up_error_ = Error::New("bind in use"); },
       "bring wireguard device up: bind in use", true},
  };
  for (const auto& c : cases) {
    // The edits of one case change the fixture, so tunnel, scripts and close count are reset
    // before the next edit runs.
    tunnel_ = std::make_shared<FakeTunnel>();
    set_errors_.clear();
    up_error_ = {};
    *engine_closes_ = 0;
    auto spec = Spec({});
    c.edit(spec);
    auto proc = Start(spec, applied_.get());
    ASSERT_FALSE(proc) << c.where;
    EXPECT_EQ(proc.error().Message(), c.error) << c.where;
    EXPECT_EQ(*engine_closes_, c.engine_closed ? 1 : 0) << c.where;
  }
}

TEST_F(WireGuardProcessTest, OneCandidateHasNoQueueTwoHaveOne) {
  auto one = Start(Spec({"192.0.2.10:51820"}, {}), applied_.get());
  ASSERT_TRUE(one) << one.error().Message();
  auto* sw = packet::As<packet::WireGuardEndpointSwitcher>(one->get());
  ASSERT_NE(sw, nullptr);
  // With a single candidate there is nothing to fail over to, so no subscription is given and the
  // caller gets null in place of an unsubscribe function.
  EXPECT_EQ(sw->WireGuardEndpointEvents([](const WireGuardEndpointEvent&) {}), nullptr);
  // A refused send reaches no one, and without DNS servers the wait has nothing to wait for.
  inner_->send_error = SysErr(ECONNREFUSED);
  EXPECT_FALSE(SendOne(*engine_->bind, "192.0.2.10:51820"));
  // The fake clock is never advanced here, so this returns only if the wait ends without needing a
  // tick. Compare two candidates without DNS servers, where the wait falls back to probing an
  // address chosen from the interface addresses.
  EXPECT_TRUE(velto::testing::AwaitOnLoop(
      packet::As<packet::WireGuardHandshakeWaiter>(one->get())->WaitWireGuardHandshake(Context())));
  EXPECT_EQ(engine_->sets, std::vector<std::string>{kUAPI});
  EXPECT_EQ(applied_->log.Count("SetReconfigureHook"), 1);
  (void)(*one)->Close();
  EXPECT_EQ(applied_->log.Count("ClearReconfigureHook"), 1);
  // A second Close reports success and does not reach the engine again. The engine object itself
  // must survive Close, because its log is read on the next line.
  EXPECT_TRUE((*one)->Close());
  EXPECT_EQ(engine_->Count("Close"), 1);

  tunnel_ = std::make_shared<FakeTunnel>();
  auto two = Start(Spec(kTwo), applied_.get());
  ASSERT_TRUE(two);
  std::vector<WireGuardEndpointEvent> got;
  // The handler runs on the sending thread, inside Send, so the event can be checked right after
  // SendOne without any waiting or locking.
  auto unsubscribe =
      packet::As<packet::WireGuardEndpointSwitcher>(two->get())
          ->WireGuardEndpointEvents([&](const WireGuardEndpointEvent& ev) { got.push_back(ev); });
  ASSERT_TRUE(unsubscribe);
  inner_->send_error = SysErr(ECONNREFUSED);
  // Reporting the event does not swallow the error: the engine still gets the original code.
  EXPECT_EQ(errors::CodeOf(SendOne(*engine_->bind, "192.0.2.10:51820").error()),
            std::errc::connection_refused);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].FailedEndpoint, "192.0.2.10:51820");
  EXPECT_EQ(got[0].Failure, WireGuardEndpointFailure::Peer);
  // Ends the subscription while the list captured by the handler is still alive.
  unsubscribe();
}

TEST(WireGuardProbeEndpoints, DNSListAndFallbacks) {
  // Entries are trimmed, then repeats, blanks and anything that is not an IP address are dropped,
  // with the order kept. Five entries therefore give two, and the IPv6 address gets brackets
  // before its port.
  EXPECT_EQ(wireGuardHandshakeProbeEndpoints({"10.0.0.1", " 10.0.0.1 ", "", "fd00::1", "bogus"}),
            (std::vector<std::string>{"10.0.0.1:53", "[fd00::1]:53"}));
  // A port given in the list is replaced, not kept: "[fd00::1]:5353" is probed at port 53.
  EXPECT_EQ(wireGuardHandshakeProbeEndpoints({"[fd00::1]:5353", "10.0.0.2:53"}),
            (std::vector<std::string>{"[fd00::1]:53", "10.0.0.2:53"}));
  // An IPv4 interface address wins even when an IPv6 one comes first. The targets lie in the
  // address ranges reserved for documentation, and IPv6 is used only when no IPv4 address is
  // there.
  EXPECT_EQ(wireGuardFallbackHandshakeProbeEndpoints({"fd00::2/128", "10.9.0.2/32"}),
            std::vector<std::string>{"192.0.2.1:9"});
  EXPECT_EQ(wireGuardFallbackHandshakeProbeEndpoints({"fd00::2/128"}),
            std::vector<std::string>{"[2001:db8::1]:9"});
  EXPECT_TRUE(wireGuardFallbackHandshakeProbeEndpoints({"nonsense"}).empty());
}

// The result is the newest time over all peers, not the last one in the text: 9, then 12 with 3
// ns, then 11 gives {12, 3}. Zero seconds means no handshake, whatever the nanoseconds say.
// Nanoseconds up to 999999999 are kept, but 1000000000 voids the entry, while unreadable ones
// count as 0.
TEST(WireGuardLatestHandshake, ParseTable) {
  struct Case {
    // Lines without an equals sign are skipped. Spaces around the line and around the value are
    // ignored, but a space between the key and the equals sign, or different letter case, makes it
    // another key. Seconds too large for the type are held at INT64_MAX.
    const char* text;
    HandshakeTime want;
  } cases[] = {
      {"public_key=a\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=5\n", {}},
      {"public_key=a\nlast_handshake_time_sec=7\nlast_handshake_time_nsec=1000000000\n", {}},
      {"public_key=a\nlast_handshake_time_sec=7\nlast_handshake_time_nsec=999999999\n",
       {7, 999999999}},
      {"public_key=a\nlast_handshake_time_sec=9\npublic_key=b\nlast_handshake_time_sec=12\n"
       "last_handshake_time_nsec=3\npublic_key=c\nlast_handshake_time_sec=11\n",
       {12, 3}},
      {"  last_handshake_time_sec= 5 \nno equals sign\nlast_handshake_time_nsec=x\n", {5, 0}},
      {"last_handshake_time_sec =5\n", {}},
      {"last_handshake_time_sec=99999999999999999999\n", {INT64_MAX, 0}},
      {"Last_Handshake_Time_Sec=5\n", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    HandshakeTime got = wireGuardLatestHandshakeFromUAPI(c.text);
    EXPECT_EQ(got.sec, c.want.sec) << c.text;
    EXPECT_EQ(got.nsec, c.want.nsec) << c.text;
  }
}

TEST_F(WireGuardProcessTest, HandshakeWaitProbesAtOnceThenEveryTick) {
  auto proc = Start(Spec(kTwo, {"10.0.0.1", "fd00::1"}), applied_.get());
  ASSERT_TRUE(proc);
  auto* waiter = packet::As<packet::WireGuardHandshakeWaiter>(proc->get());
  Status result;
  std::thread t(
      [&] { result = velto::testing::AwaitOnLoop(waiter->WaitWireGuardHandshake(Context())); });
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // The first probe goes out before the first tick is armed, so an armed timer proves that it has
  // been sent.
  EXPECT_EQ(Probes(), 1u);
  clock_.Advance(std::chrono::milliseconds(250));
  // The wait arms a new timer after each tick. Waiting for it shows that the second probe is done
  // and that the next advance has something to fire.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(Probes(), 2u);
  engine_->SetHandshake(1700000000);
  clock_.Advance(std::chrono::milliseconds(250));
  t.join();
  EXPECT_TRUE(result);
  // The tick looks at the engine's status before it probes, so the tick that sees the handshake
  // ends the wait without a third probe.
  EXPECT_EQ(Probes(), 2u);
  EXPECT_EQ(probes_[0], (std::vector<std::string>{"10.0.0.1:53", "[fd00::1]:53"}));
}

// Waits on another thread until the wait has armed its tick, then ends its context.
Status WaitThenCancel(packet::Process& proc, FakeClock& clock) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  Status result;
  auto* waiter = packet::As<packet::WireGuardHandshakeWaiter>(&proc);
  std::thread t(
      [&, c = ctx] { result = velto::testing::AwaitOnLoop(waiter->WaitWireGuardHandshake(c)); });
  // Once the timer is armed, the first probe has been made. Cancelling sooner could end the wait
  // before any probe, and the tests that check the probe list or the probe's error would then fail
  // at random.
  EXPECT_TRUE(clock.WaitForTimers(1));
  cancel();
  t.join();
  return result;
}

TEST_F(WireGuardProcessTest, HandshakeWaitEndsWithTheContext) {
  {
    auto proc = Start(Spec(kTwo, {}), applied_.get());
    ASSERT_TRUE(proc);
    // No DNS: the fallback of the IPv4 interface address.
    Status result = WaitThenCancel(**proc, clock_);
    EXPECT_EQ(result.error().Message(), "wireguard handshake was not observed: context canceled");
    EXPECT_EQ(probes_.at(0), std::vector<std::string>{"192.0.2.1:9"});
  }
  // A failing probe does not end the wait; it goes on to its next tick until the context ends. The
  // final error then names the probe's failure instead of the cancellation, and the original code
  // can still be found in the chain.
  probe_error_ = SysErr(ENETUNREACH);
  tunnel_ = std::make_shared<FakeTunnel>();
  auto proc = Start(Spec(kTwo), applied_.get());
  ASSERT_TRUE(proc);
  Status result = WaitThenCancel(**proc, clock_);
  EXPECT_EQ(result.error().Message().rfind(
                "wireguard handshake was not observed after probe failure: send", 0),
            0u)
      << result.error().Message();
  EXPECT_EQ(errors::CodeOf(result.error()), std::errc::network_unreachable);
}

TEST_F(WireGuardProcessTest, NoProbeRouteWithTwoCandidates) {
  // With neither DNS servers nor interface addresses there is nothing to probe. With two
  // candidates that is an error and it comes at once, whereas a single candidate without DNS
  // servers passes.
  auto spec = Spec(kTwo, {});
  spec.WireGuard->InterfaceAddresses.clear();
  auto proc = Start(spec, applied_.get());
  ASSERT_TRUE(proc);
  Status st = velto::testing::AwaitOnLoop(
      packet::As<packet::WireGuardHandshakeWaiter>(proc->get())->WaitWireGuardHandshake(Context()));
  EXPECT_EQ(st.error().Message(), "wireguard candidate health probe has no tunnel route");
}

TEST_F(WireGuardProcessTest, ReconfigureHookBindsAndAppliesResolvedEndpoints) {
  auto proc = Start(Spec(kTwo), applied_.get());
  ASSERT_TRUE(proc);
  auto* sw = packet::As<packet::WireGuardEndpointSwitcher>(proc->get());
  auto hook = applied_->Hook();
  ASSERT_TRUE(hook.UpdateBind && hook.ApplyResult);
  EXPECT_FALSE(hook.RefreshInfrastructure || hook.NetworkUnavailable);
  EXPECT_TRUE(hook.UpdateBind(Context()));
  EXPECT_EQ(engine_->Count("BindUpdate"), 1);
  netconfig::ReconfigureResult r;
  // Only an entry with both a peer key and an endpoint is usable. The second lacks the key and the
  // third lacks the endpoint, so one peer section is expected.
  r.ResolvedEndpoints = {{kPeer, "192.0.2.30:51820"}, {"", "192.0.2.31:1"}, {kPeer, ""}};
  EXPECT_TRUE(hook.ApplyResult(Context(), r,
                               netconfig::networkReconfigureCause::reconfigureCauseNetworkChange));
  // The text names only the peer and its endpoint. Without replace_peers or a private key, the
  // engine keeps the rest of its configuration.
  EXPECT_EQ(engine_->sets.back(), "public_key=" + kPeer + "\nendpoint=192.0.2.30:51820\n");
  EXPECT_EQ(sw->WireGuardNetworkRevision(), 1u);
  EXPECT_TRUE(hook.ApplyResult(Context(), netconfig::ReconfigureResult{},
                               netconfig::networkReconfigureCause::reconfigureCauseManualRepair));
  EXPECT_EQ(engine_->sets.size(), 2u);  // nothing resolved: nothing set
  // The revision counts network changes and manual repairs, even when no endpoint was resolved.
  EXPECT_EQ(sw->WireGuardNetworkRevision(), 2u);
  EXPECT_TRUE(hook.ApplyResult(
      Context(), r, netconfig::networkReconfigureCause::reconfigureCauseExceptionUpdate));
  // An exception update applies its endpoints but leaves the revision alone. A switch causes such
  // an update itself and would otherwise take its own work for a network change.
  EXPECT_EQ(sw->WireGuardNetworkRevision(), 2u);
  engine_->set_errors = {Error::New("refused")};
  EXPECT_FALSE(hook.ApplyResult(Context(), r,
                                netconfig::networkReconfigureCause::reconfigureCauseNetworkChange));
  // A refused set does not raise the revision either, so the count moves only when the result was
  // applied.
  EXPECT_EQ(sw->WireGuardNetworkRevision(), 2u);
}

TEST_F(WireGuardProcessTest, SwitchStepsThatFailChangeNothing) {
  auto bare = velto::testing::MakeFakeNetwork();
  struct Case {
    const char* where;
    packet::NetworkHandle* network;
    int index;
    uint64_t revision;
    // Runs after the start, so that it scripts the engine of this case and does not disturb the
    // start's own configuration.
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"revision moved", applied_.get(), 1, 7, [] {},
       "wireguard network changed during candidate switch"},
      {"index out of range", applied_.get(), 2, 0, [] {},
       "wireguard server candidate index is out of range"},
      {"get fails", applied_.get(), 1, 0,
       [this] { engine_->get_error = Error::New("device closed"); },
       "read wireguard status: device closed"},
      {"no updater", bare.get(), 1, 0, [] {}, "wireguard network cannot update endpoint routes"},
      {"route update fails", applied_.get(), 1, 0,
       [this] { applied_->update_errors = {Error::New("no route")}; },
       "update wireguard endpoint route: no route"},
  };
  for (const auto& c : cases) {
    tunnel_ = std::make_shared<FakeTunnel>();
    // The applied network is shared by all cases, so its log is cleared each time.
    applied_->updates.clear();
    auto proc = Start(Spec(kTwo), c.network);
    ASSERT_TRUE(proc) << c.where;
    c.arrange();
    auto* sw = packet::As<packet::WireGuardEndpointSwitcher>(proc->get());
    Status st = sw->SwitchWireGuardEndpoint(Context(), c.index, c.revision);
    ASSERT_FALSE(st) << c.where;
    EXPECT_EQ(st.error().Message(), c.error) << c.where;
    // Only the configuration from the start is there: none of these failures may reach the
    // engine's settings. It also shows that the route update comes before the new configuration.
    EXPECT_EQ(engine_->sets.size(), 1u) << c.where;
    EXPECT_EQ(packet::As<packet::PacketRuntimeDiagnosticsProvider>(proc->get())
                  ->PacketRuntimeDiagnostics()
                  ->WireGuard->PreferredCandidate,
              1)
        << c.where;
  }
  // The candidate already in use: nothing is touched.
  tunnel_ = std::make_shared<FakeTunnel>();
  applied_->updates.clear();
  auto proc = Start(Spec(kTwo), applied_.get());
  auto* sw = packet::As<packet::WireGuardEndpointSwitcher>(proc->get());
  // Asking for the candidate in use succeeds early: no route update and not even a status read.
  EXPECT_TRUE(sw->SwitchWireGuardEndpoint(Context(), 0, 0));
  EXPECT_TRUE(applied_->updates.empty());
  EXPECT_EQ(engine_->Count("IpcGet"), 0);
  (void)(*proc)->Close();
  // After Close the switcher can still be called, since the process object is held, but it
  // refuses.
  EXPECT_EQ(sw->SwitchWireGuardEndpoint(Context(), 1, 0).error().Message(),
            "wireguard runtime is not active");
}

TEST_F(WireGuardProcessTest, SwitchSucceedsOnANewerHandshake) {
  auto proc = Start(Spec(kTwo), applied_.get());
  ASSERT_TRUE(proc);
  auto* sw = packet::As<packet::WireGuardEndpointSwitcher>(proc->get());
  Status result = SwitchSeeingANewHandshake(*sw);
  ASSERT_TRUE(result) << result.error().Message();
  ASSERT_EQ(engine_->sets.size(), 2u);
  // The new endpoint has to be a whole line of the configuration, hence the line breaks on both
  // sides of the search text.
  EXPECT_NE(engine_->sets[1].find("\nendpoint=192.0.2.20:51820\n"), std::string::npos);
  // Exactly one update means that nothing was rolled back. It must contain the new server, so that
  // packets to it do not go into the tunnel they carry.
  ASSERT_EQ(applied_->updates.size(), 1u);
  bool bypassed = false;
  for (const auto& ex : applied_->updates[0]) bypassed |= ex.Endpoint == "192.0.2.20:51820";
  EXPECT_TRUE(bypassed);
  auto d =
      packet::As<packet::PacketRuntimeDiagnosticsProvider>(proc->get())->PacketRuntimeDiagnostics();
  EXPECT_EQ(d->Kind, "wireguard");
  EXPECT_EQ(d->WireGuard->Candidates, 2);
  // Diagnostics count candidates from 1, so index 1 shows as 2.
  EXPECT_EQ(d->WireGuard->PreferredCandidate, 2);
  EXPECT_EQ(d->WireGuard->FailoverTotal, 1u);
}

// Failures after the route update roll routes and engine back on a 5 s context of their own.
TEST_F(WireGuardProcessTest, SwitchRollsBack) {
  struct Case {
    const char* where;
    std::function<void(FakeEngine&)> arrange;
    bool cancel_caller;  // the caller's context ends during the handshake wait
    bool move_revision;  // a network change lands during the wait
    // Used in order, one per route update. {Error{}, "route gone"} lets the switch's own update
    // pass and fails the one made by the rollback.
    std::vector<Error> rollback_update_errors;
    std::string error_prefix;
    bool degraded;
  } cases[] = {
      {"set fails",
       [](FakeEngine& e) { e.set_errors = {Error::New("set refused")}; },
       false,
       false,
       {},
       "set refused",
       false},
      {"revision moves during the wait",
       [](FakeEngine&) {},
       false,
       true,
       {},
       "wireguard network changed during candidate switch",
       false},
      {"caller gives up",
       [](FakeEngine&) {},
       true,
       false,
       {},
       "wireguard handshake was not observed: context canceled",
       false},
      {"rollback fails",
       [](FakeEngine& e) { e.set_errors = {Error::New("set refused")}; },
       false,
       false,
       {Error{}, Error::New("route gone")},
       "set refused\nroute gone",
       true},
  };
  for (const auto& c : cases) {
    tunnel_ = std::make_shared<FakeTunnel>();
    applied_->updates.clear();
    applied_->update_contexts_done.clear();
    applied_->runtime_state = {};
    auto proc = Start(Spec(kTwo), applied_.get());
    ASSERT_TRUE(proc) << c.where;
    // Scripted after the start, otherwise the start's configuration would use up the error and the
    // start would fail.
    c.arrange(*engine_);
    applied_->update_errors = c.rollback_update_errors;
    engine_->SetHandshake(100);
    auto* sw = packet::As<packet::WireGuardEndpointSwitcher>(proc->get());
    // A scripted set error makes the switch fail before it waits for a handshake, so no timer
    // would ever be armed. This must be read before the thread starts, because the engine empties
    // the list as it goes.
    const bool waits = engine_->set_errors.empty();
    auto [ctx, cancel] = Context::WithCancel(Context());
    Status result;
    std::thread t([&, cx = ctx] { result = sw->SwitchWireGuardEndpoint(cx, 1, 0); });
    if (waits) {
      ASSERT_TRUE(clock_.WaitForTimers(1)) << c.where;
      if (c.move_revision) {
        applied_->Hook().ApplyResult(
            Context(), {}, netconfig::networkReconfigureCause::reconfigureCauseNetworkChange);
        // The handshake arrives as well, yet the switch must fail: the revision is checked again
        // after the wait, and a newer handshake alone does not count as success.
        engine_->SetHandshake(101);
        clock_.Advance(std::chrono::milliseconds(250));
      }
      if (c.cancel_caller) cancel();
    }
    t.join();
    ASSERT_FALSE(result) << c.where;
    EXPECT_EQ(result.error().Message().rfind(c.error_prefix, 0), 0u)
        << c.where << ": " << result.error().Message();
    // One update for the new candidate and one that puts the old routes back.
    ASSERT_EQ(applied_->updates.size(), 2u) << c.where;
    // The rollback's context must still be live when its update starts, also in the case where the
    // caller has already cancelled.
    EXPECT_EQ(applied_->update_contexts_done.at(1), false) << c.where;
    // The old configuration is applied again last (after a failed or a successful new one).
    EXPECT_EQ(engine_->sets.back(), kUAPI) << c.where;
    // The runtime is marked degraded only when the rollback itself fails; after a complete
    // rollback the state stays untouched.
    EXPECT_EQ(applied_->runtime_state.first, c.degraded ? "degraded" : "") << c.where;
    if (c.degraded) {
      EXPECT_EQ(applied_->runtime_state.second, "wireguard endpoint rollback failed");
    }
    auto d = packet::As<packet::PacketRuntimeDiagnosticsProvider>(proc->get())
                 ->PacketRuntimeDiagnostics();
    EXPECT_EQ(d->WireGuard->PreferredCandidate, 1) << c.where;
    EXPECT_EQ(d->WireGuard->FailoverTotal, 0u) << c.where;
  }
}

// The caller's context has ended when the rollback starts: the rollback's route update gets a
// context of its own on the process's clock, which ends 5 s later (not at once, and not never),
// and the engine is set back even when that update runs out of time.
TEST_F(WireGuardProcessTest, RollbackHasFiveSecondsOfItsOwnAfterTheCallerGaveUp) {
  auto proc = Start(Spec(kTwo), applied_.get());
  ASSERT_TRUE(proc);
  engine_->SetHandshake(100);
  // The clock stands still until the rollback is running, so the expected deadline is exactly this
  // time plus 5 s.
  const MonoTime start = clock_.Monotonic();
  std::atomic<int> updates = 0;
  std::promise<Context> rollback_update;
  applied_->on_update = [&](const Context& ctx, const auto&) -> Status {
    // The first update belongs to the switch and passes. The next one is the rollback's: it hands
    // its context to the test thread and then holds on until that context ends.
    if (++updates == 1) return {};
    rollback_update.set_value(ctx);
    // Bounded in real time only so that a context that never ends fails the test, not hangs it.
    if (!ctx.WaitFor(std::chrono::seconds(30)))
      return Fail(Error::New("rollback context lives on"));
    return Fail(ctx.Err());
  };
  auto* sw = packet::As<packet::WireGuardEndpointSwitcher>(proc->get());
  auto [ctx, cancel] = Context::WithCancel(Context());
  Status result;
  std::thread t([&, cx = ctx] { result = sw->SwitchWireGuardEndpoint(cx, 1, 0); });
  // The clock is not advanced here, so only the cancellation can end the handshake wait.
  EXPECT_TRUE(clock_.WaitForTimers(1));  // the handshake wait's first tick
  cancel();
  std::future<Context> entered = rollback_update.get_future();
  // Bounded for the same reason as the wait inside the update: a rollback that never starts should
  // give a failed check.
  const bool updating = entered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(updating) << "the rollback puts the routes back";
  if (updating) {
    const Context rollback = entered.get();
    EXPECT_TRUE(rollback.Deadline() && *rollback.Deadline() == start + std::chrono::seconds(5));
    // At 4999 ms the context must still be alive, and 1 ms later it must have ended, which pins
    // the limit from both sides.
    clock_.Advance(std::chrono::milliseconds(4999));
    EXPECT_FALSE(rollback.Done());
    clock_.Advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(rollback.Done());
  }
  t.join();
  ASSERT_FALSE(result);
  // Both errors are kept, the cause first and the rollback's own failure on the next line.
  EXPECT_EQ(result.error().Message(),
            "wireguard handshake was not observed: context canceled\ncontext deadline exceeded");
  EXPECT_EQ(applied_->runtime_state.second, "wireguard endpoint rollback failed");
  EXPECT_EQ(engine_->sets.back(), kUAPI);
}

// The applied configuration runs the hook inside UpdateExceptions, on the switching thread: the
// hook must not wait for the switch's own lock.
TEST_F(WireGuardProcessTest, ApplyResultInsideTheSwitchsUpdateDoesNotDeadlock) {
  auto proc = Start(Spec(kTwo), applied_.get());
  ASSERT_TRUE(proc);
  applied_->on_update = [this](const Context& ctx, const auto&) {
    netconfig::ReconfigureResult r;
    r.ResolvedEndpoints = {{kPeer, "192.0.2.20:51820"}};
    return applied_->Hook().ApplyResult(
        ctx, r, netconfig::networkReconfigureCause::reconfigureCauseExceptionUpdate);
  };
  auto* sw = packet::As<packet::WireGuardEndpointSwitcher>(proc->get());
  Status result = SwitchSeeingANewHandshake(*sw);
  EXPECT_TRUE(result);
  // The cause is an exception update, so the revision stays 0. Had it risen, the switch would have
  // failed with its network-changed error.
  EXPECT_EQ(sw->WireGuardNetworkRevision(), 0u);
  // Entry 0 is the start's configuration. Entry 1 is the hook's short text, because the route
  // update runs before the switch sets its own configuration.
  EXPECT_EQ(engine_->sets.at(1), "public_key=" + kPeer + "\nendpoint=192.0.2.20:51820\n");
}

TEST_F(WireGuardProcessTest, LANReload) {
  auto bare = velto::testing::MakeFakeNetwork();
  auto proc = Start(Spec(kTwo), applied_.get());
  ASSERT_TRUE(proc);
  auto* r = packet::As<packet::LocalNetworkReloader>(proc->get());
  const engine::LocalNetworkMode direct("direct");
  // A null handle and a handle that cannot update exceptions give different errors, and neither
  // counts as success.
  EXPECT_EQ(r->ReloadLocalNetwork(Context(), direct, nullptr).error().Message(),
            "wireguard network handle is not available");
  EXPECT_EQ(r->ReloadLocalNetwork(Context(), direct, bare.get()).error().Message(),
            "wireguard network handle does not support LAN bypass reload");
  applied_->update_errors = {Error::New("busy")};
  EXPECT_EQ(r->ReloadLocalNetwork(Context(), direct, applied_.get()).error().Message(),
            "update wireguard LAN bypass routes: busy");
  // The same call works after one failure, so a failed reload does not block later ones.
  ASSERT_TRUE(r->ReloadLocalNetwork(Context(), direct, applied_.get()));
  // Looks for the private range by its network address. Exceptions without a destination are
  // passed over, since the field is optional.
  auto lan = [](const std::vector<netconfig::RouteException>& ex) {
    for (const auto& e : ex) {
      if (e.Destination && netaddr::FormatIP(e.Destination->addr) == "192.168.0.0") return true;
    }
    return false;
  };
  EXPECT_TRUE(lan(applied_->updates.back()));
  ASSERT_TRUE(
      r->ReloadLocalNetwork(Context(), engine::LocalNetworkMode("protected"), applied_.get()));
  // Each reload sends the full list for its mode, so changing from direct to protected takes the
  // LAN route out again.
  EXPECT_FALSE(lan(applied_->updates.back()));
  (void)(*proc)->Close();
  EXPECT_EQ(r->ReloadLocalNetwork(Context(), direct, applied_.get()).error().Message(),
            "wireguard runtime is not active");
}

TEST_F(WireGuardProcessTest, ReportsTrafficDNSAndPreferredCandidate) {
  applied_->status.DNSServers = {"10.0.0.1", "fd00::1"};
  auto spec = Spec(kTwo);
  // With two peer endpoints no single candidate can be called the one in use, so the preferred
  // candidate is reported as 0.
  spec.WireGuard->PeerEndpoints = kTwo;
  auto proc = Start(spec, applied_.get());
  ASSERT_TRUE(proc);
  EXPECT_EQ(packet::As<packet::PacketRuntimeDiagnosticsProvider>(proc->get())
                ->PacketRuntimeDiagnostics()
                ->WireGuard->PreferredCandidate,
            0);
  EXPECT_EQ(packet::As<packet::WireGuardDNSServerLister>(proc->get())->WireGuardDNSServers(),
            (std::vector<std::string>{"10.0.0.1", "fd00::1"}));
  // A packet written to the TUN side counts as downloaded, one read from it as uploaded.
  std::vector<uint8_t> packet(16 + 40, 0x45);
  std::span<uint8_t> one(packet);
  ASSERT_TRUE(engine_->tun->Write(std::span(&one, 1), 16));
  uint8_t in[100];
  ASSERT_EQ(::read(peer_fd_, in, sizeof in), 40);
  // A different length from the other direction, so that swapped counters would be noticed.
  ASSERT_EQ(::write(peer_fd_, in, 30), 30);
  std::vector<uint8_t> rbuf(2000);
  std::span<uint8_t> rb(rbuf);
  size_t size = 0;
  ASSERT_EQ(engine_->tun->Read(std::span(&rb, 1), std::span(&size, 1), 16).value_or(0), 1u);
  traffic::Totals t = packet::As<packet::TrafficTotalsProvider>(proc->get())->TrafficTotals();
  EXPECT_TRUE(t.Available);
  EXPECT_EQ(t.Unit, "inner_ip");
  EXPECT_EQ(t.Downloaded, 40u);
  EXPECT_EQ(t.Uploaded, 30u);
}

TEST(WireGuardBind, ClassificationTable) {
  auto only_v4 = std::make_shared<FakeBinder>();
  only_v4->primary = PrimaryOf(true, false);
  auto both = std::make_shared<FakeBinder>();
  both->primary = PrimaryOf(true, true);
  auto none = std::make_shared<FakeBinder>();
  // Puts the number into the Windows error category, so the Windows codes can be tested on any
  // platform.
  auto win = [](int code) { return Error::FromCode(socketerr::WindowsError(code), "send"); };
  // Zero stands for an error that says nothing about the endpoint and so must not lead to an
  // event.
  const auto Peer = WireGuardEndpointFailure::Peer, Family = WireGuardEndpointFailure::Family,
             Zero = WireGuardEndpointFailure{0};
  struct Case {
    Error err;
    const char* dst;
    FakeBinder* binder;
    // Refused and reset codes blame the peer, and an unsupported address family blames the family
    // whatever the routes are. Unreachable codes blame the family only if the destination's family
    // has no default route while the other one has. With routes for both, for neither, or with no
    // binder, the result is Zero. A wrapped error counts like the code inside it.
    WireGuardEndpointFailure want;
  } cases[] = {
      {SysErr(EAFNOSUPPORT), "2001:db8::1", both.get(), Family},
      {SysErr(ECONNREFUSED), "192.0.2.1", both.get(), Peer},
      {win(10061), "192.0.2.1", both.get(), Peer},
      {win(1225), "192.0.2.1", both.get(), Peer},
      {SysErr(ECONNRESET), "192.0.2.1", both.get(), Peer},
      {SysErr(EPIPE), "192.0.2.1", both.get(), Peer},
      {win(10054), "192.0.2.1", both.get(), Peer},
      {win(10053), "192.0.2.1", both.get(), Peer},
      {win(10052), "192.0.2.1", both.get(), Peer},
      {errors::Errorf("write: %w", SysErr(ENETUNREACH)), "2001:db8::1", only_v4.get(), Family},
      {SysErr(EHOSTUNREACH), "2001:db8::1", only_v4.get(), Family},
      {SysErr(EADDRNOTAVAIL), "2001:db8::1", only_v4.get(), Family},
      {SysErr(ENOTCONN), "2001:db8::1", only_v4.get(), Family},
      {win(10051), "2001:db8::1", only_v4.get(), Family},
      {win(10065), "2001:db8::1", only_v4.get(), Family},
      {win(10049), "2001:db8::1", only_v4.get(), Family},
      {win(10057), "2001:db8::1", only_v4.get(), Family},
      {win(1231), "2001:db8::1", only_v4.get(), Family},
      {win(1232), "2001:db8::1", only_v4.get(), Family},
      {SysErr(ENETUNREACH), "2001:db8::1", both.get(), Zero},
      {SysErr(ENETUNREACH), "2001:db8::1", none.get(), Zero},
      {SysErr(ENETUNREACH), "2001:db8::1", nullptr, Zero},
      {SysErr(ENETUNREACH), "192.0.2.1", only_v4.get(), Zero},
      {SysErr(EMSGSIZE), "192.0.2.1", both.get(), Zero},
      {win(ECONNREFUSED), "192.0.2.1", both.get(), Zero},  // a Windows number is not errno
      {Error::New("refused"), "192.0.2.1", both.get(), Zero},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyWireGuardSendError(c.err, c.dst, c.binder), c.want)
        << c.err.Message() << " to " << c.dst;
  }
}

TEST(WireGuardBind, OpenPinsIPv4ThenIPv6AndAnIPv6FailureClosesBoth) {
  auto binder = std::make_shared<FakeBinder>();
  auto inner = std::make_unique<FakeInnerBind>();
  // Noted before the move, since the wrapper owns the bind afterwards.
  const int fd4 = inner->fd4, fd6 = inner->fd6;
  auto log = inner->log;
  auto bind = newWireGuardBindPlatform(binder, std::move(inner));
  ASSERT_TRUE(bind->Open(0));
  // The comparison covers the order, the descriptors and the count: one call per family for one
  // Open.
  EXPECT_EQ(binder->listened,
            (std::vector<std::pair<std::string, int>>{{"udp4", fd4}, {"udp6", fd6}}));
  EXPECT_TRUE(bind->SetMark(7));
  binder->fail_network = "udp6";
  binder->fail_error = SysErr(ENODEV);
  auto failed = bind->Open(0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message().rfind("bind wireguard socket to primary route: send", 0), 0u)
      << failed.error().Message();
  // Opened twice and closed once. When pinning the IPv6 socket fails, the inner bind is closed as
  // a whole, so the IPv4 socket that was already pinned does not stay open.
  EXPECT_EQ(*log, "open open close ");
}

TEST(WireGuardBind, WithoutABinderTheSocketsStayUnboundWithOneWarning) {
  std::vector<std::string> warnings;
  auto restore =
      packetnet::SetNetworkConfigLogger([&](std::string_view level, std::string_view msg) {
        if (level == "WARN") warnings.emplace_back(msg);
      });
  auto inner = std::make_unique<FakeInnerBind>();
  FakeInnerBind* raw = inner.get();
  auto bind = newWireGuardBindPlatform(nullptr, std::move(inner));
  // The logger holds a reference to the local list, so the previous one is put back as soon as the
  // call under test is done.
  restore();
  // Without a binder there is nothing to pin, so the inner bind comes back itself, with no wrapper
  // around it.
  EXPECT_EQ(bind.get(), raw);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("without primary-interface binding"), std::string::npos);
}

TEST(WireGuardBind, EventsCarryTheRevisionAndOneWaitsAtMost) {
  auto binder = std::make_shared<FakeBinder>();
  binder->primary = PrimaryOf(true, false);
  auto events = std::make_shared<EndpointEventQueue>();
  // Shared with the bind, which reads the current value when a send fails; raising it here is seen
  // by the next failure.
  auto revision = std::make_shared<std::atomic<uint64_t>>(3);
  auto inner = std::make_unique<FakeInnerBind>();
  FakeInnerBind* raw = inner.get();
  auto bind = newWireGuardFailureBind(std::move(inner), binder, events, revision);
  // Nobody has subscribed yet, so this first failure stays in the queue as the one waiting event.
  raw->send_error = SysErr(ECONNREFUSED);
  EXPECT_EQ(errors::CodeOf(SendOne(*bind, "192.0.2.1:51820").error()),
            std::errc::connection_refused);
  ++*revision;
  raw->send_error = SysErr(ENETUNREACH);
  (void)SendOne(*bind, "[2001:db8::1]:51820");  // dropped: one waits already
  raw->send_error = SysErr(EMSGSIZE);
  (void)SendOne(*bind, "192.0.2.1:51820");  // no endpoint failure
  std::vector<WireGuardEndpointEvent> got;
  auto unsubscribe =
      events->Subscribe([&](const WireGuardEndpointEvent& ev) { got.push_back(ev); });
  // The waiting event is delivered during Subscribe. It is the oldest one, and it carries revision
  // 3 from the moment of the failure although the revision is 4 by now.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].FailedEndpoint, "192.0.2.1:51820");
  EXPECT_EQ(got[0].Revision, 3u);
  EXPECT_EQ(got[0].Failure, WireGuardEndpointFailure::Peer);
  // Delivery has emptied the queue, so the same failure that was dropped before now gets through,
  // with revision 4.
  raw->send_error = SysErr(ENETUNREACH);
  (void)SendOne(*bind, "[2001:db8::1]:51820");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].FailedEndpoint, "[2001:db8::1]:51820");
  EXPECT_EQ(got[1].Revision, 4u);
  EXPECT_EQ(got[1].Failure, WireGuardEndpointFailure::Family);
  unsubscribe();
  raw->send_error = {};
  EXPECT_TRUE(SendOne(*bind, "192.0.2.1:51820"));
}

// A failure that the standard bind reads off a socket's error queue, handed up through the
// pinning wrapper, is classified and reported as a failed send to that endpoint would be.
TEST(WireGuardBind, ErrorQueueFailuresAreReportedLikeSendFailures) {
  auto binder = std::make_shared<FakeBinder>();
  binder->primary = PrimaryOf(true, false);
  auto events = std::make_shared<EndpointEventQueue>();
  auto revision = std::make_shared<std::atomic<uint64_t>>(5);
  auto inner = std::make_unique<FakeInnerBind>();
  FakeInnerBind* raw = inner.get();
  // The same nesting as described above: failure reporting outside, pinning in the middle, the
  // standard bind inside.
  auto bind = newWireGuardFailureBind(newWireGuardBindPlatform(binder, std::move(inner)), binder,
                                      events, revision);
  // The handler is installed while the binds are being put together. If the pinning wrapper did
  // not pass it on, it would be empty here and late errors would go unreported.
  ASSERT_TRUE(raw->on_send_error);
  std::vector<WireGuardEndpointEvent> got;
  auto unsubscribe =
      events->Subscribe([&](const WireGuardEndpointEvent& ev) { got.push_back(ev); });
  auto at = [](std::string_view text) { return *wireguard::ParseEndpoint(text); };
  raw->on_send_error(SysErr(ECONNREFUSED), at("192.0.2.1:51820"));
  raw->on_send_error(SysErr(EHOSTUNREACH), at("[2001:db8::1]:51820"));
  raw->on_send_error(SysErr(EHOSTUNREACH), at("192.0.2.1:51820"));  // the family works: no event
  raw->on_send_error(SysErr(EMSGSIZE), at("192.0.2.1:51820"));
  // A refused send would normally count, but an empty endpoint names no server that could have
  // failed, so no event follows.
  raw->on_send_error(SysErr(ECONNREFUSED), wireguard::Endpoint{});
  unsubscribe();
  // Of the five errors only the first two give events. They are delivered inside the handler
  // calls, so the list is complete by now.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].FailedEndpoint, "192.0.2.1:51820");
  EXPECT_EQ(got[0].Revision, 5u);
  EXPECT_EQ(got[0].Failure, WireGuardEndpointFailure::Peer);
  EXPECT_EQ(got[1].FailedEndpoint, "[2001:db8::1]:51820");
  EXPECT_EQ(got[1].Failure, WireGuardEndpointFailure::Family);
}

}  // namespace
}  // namespace velto::wgprocess
