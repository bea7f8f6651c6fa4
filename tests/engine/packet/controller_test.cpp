// The packet controller on the shared fakes: its start order and the rollback of each failing
// step, the refusal to replace a held runtime, stop, repair and the merged status.
#include <sys/stat.h>

#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/field_copy.h"
#include "base/format.h"
#include "base/sentinels.h"
#include "engine/packet/packet.h"
#include "state/results.h"
#include "support/fake_packet_parts.h"
#include "support/io_loop.h"
#include "support/test_support.h"
#include "support/wait.h"

namespace velto::packet {
namespace {

namespace fs = std::filesystem;
using velto::testing::FakeNetwork;
using velto::testing::FakeProcess;
using velto::testing::FakeTunnel;
using velto::testing::MakeFakeNetwork;
using velto::testing::MakeFakeProcess;
namespace fakecap = velto::testing::fakecap;
namespace fakenet = velto::testing::fakenet;
namespace fakeproc = velto::testing::fakeproc;

// The fakes are plain members that the parts read when a step runs. A test may therefore swap
// process or network, or set an error, after Make and even between two starts of one controller.
class ControllerTest : public ::testing::Test {
 public:
  // First, so that it outlives everything that runs on it.
  velto::testing::IoLoop io;
  // Only the section that matches Kind is filled. The working directory lies under the fixture's
  // temporary directory, and that is where the tests look for spec.json.
  PacketRuntimeSpec VeltoSpec() {
    PacketRuntimeSpec s{.Backend = "daemon", .Kind = "veltovpn"};
    s.VeltoVPN.emplace();
    s.VeltoVPN->WorkingDir = (root_ / "veltovpn").string();
    return s;
  }
  // Uses a directory apart from VeltoSpec's, so a test can show that a refused WireGuard Prepare
  // left no file there.
  PacketRuntimeSpec WireGuardSpec() {
    PacketRuntimeSpec s{.Backend = "daemon", .Kind = "wireguard"};
    s.WireGuard.emplace();
    s.WireGuard->WorkingDir = (root_ / "wireguard").string();
    return s;
  }

  void Record(std::string call) { calls_->Record(std::move(call)); }
  std::vector<std::string> Calls() { return calls_->Calls(); }

  // Parts over the fixture's fakes: each step succeeds unless its error is set.
  class FixtureParts : public ControllerParts {
   public:
    // Keeps a reference to the fixture, so a controller made from these parts must not outlive the
    // test. The tests hold their controllers as locals.
    explicit FixtureParts(ControllerTest& t) : t_(t) {}
    Result<std::shared_ptr<Tunnel>> OpenTunnel(const PacketRuntimeSpec& s) override {
      // Each step is logged before its error is looked at, so a failing step is the last entry in
      // the expected calls.
      t_.Record("open " + s.Kind);
      if (t_.open_error) return Fail(t_.open_error);
      // The fixture keeps its own pointer as well, so the test can still ask the tunnel whether
      // its device was closed after the controller has rolled back.
      t_.tunnel = std::make_shared<FakeTunnel>("Velto");
      return std::shared_ptr<Tunnel>(t_.tunnel);
    }
    boost::asio::awaitable<Result<std::shared_ptr<NetworkHandle>>> ApplyNetwork(
        Context, Tunnel& t, PacketRuntimeSpec s) override {
      t_.Record("apply " + s.Kind + " " + t.Name());
      // Keeps the coordinator that arrived in the spec. The tests' specs never set one, so a value
      // here was put in by the controller.
      t_.seen_recovery = s.Recovery;
      if (t_.apply_error) co_return Fail(t_.apply_error);
      // The network may be null, which is a success without a handle. The controller then has to
      // start the process with no network and has nothing to revert.
      co_return std::shared_ptr<NetworkHandle>(t_.network);
    }
    Result<std::shared_ptr<Process>> StartProcess(const Context&, Tunnel& t, NetworkHandle* n,
                                                  const PacketRuntimeSpec& s) override {
      t_.Record(Sprintf("start %s network=%v", s.Kind, n != nullptr));
      if (t_.claim_before_start) {
        // Takes the device from the tunnel before the step can fail, as a start that got halfway
        // would. EXPECT is used because ASSERT cannot return from a function with a result.
        auto* owner = dynamic_cast<WireGuardTUNOwner*>(&t);
        EXPECT_TRUE(owner && owner->WireGuardTUN());
      }
      if (t_.start_error) return Fail(t_.start_error);
      // A null process is handed back as a success, which the controller has to turn into a
      // failure of its own.
      return std::shared_ptr<Process>(t_.process);
    }
    std::pair<engine::VPNRepairResult, Error> RepairStaleSnapshots(
        const Context&, const std::string& dir) override {
      // The directory is part of the entry, so an empty one leaves "stale repair " with its
      // trailing space.
      t_.Record("stale repair " + dir);
      return {{.Result = "already_ok"}, Error()};
    }

   private:
    ControllerTest& t_;
  };

  // Without an argument the controller has no recovery coordinator, and a Repair with nothing
  // running falls through to the parts' RepairStaleSnapshots.
  std::unique_ptr<Controller> Make(std::shared_ptr<RecoveryCoordinator> recovery = nullptr) {
    return NewDaemonController({.parts = std::make_shared<FixtureParts>(*this),
                                .recovery = std::move(recovery),
                                .pool = &io.pool()});
  }

  // Declared before root_, whose initializer reads it; members are initialized in the order of
  // their declaration.
  velto::testing::TempDir dir_;
  fs::path root_ = dir_.path() / "packet";
  // Held by pointer so that a table test can start each case with an empty log by replacing it.
  std::unique_ptr<velto::testing::FakeCallLog> calls_ =
      std::make_unique<velto::testing::FakeCallLog>();
  std::shared_ptr<FakeTunnel> tunnel;
  std::shared_ptr<FakeNetwork> network = MakeFakeNetwork();
  std::shared_ptr<FakeProcess> process = MakeFakeProcess();
  Error open_error, apply_error, start_error;
  bool claim_before_start = false;
  // Only compared for identity and never dereferenced, so it may dangle once a test's coordinator
  // is gone.
  RecoveryCoordinator* seen_recovery = nullptr;
};

// A coordinator whose every step succeeds and is logged.
class FakeRecovery final : public RecoveryCoordinator {
 public:
  velto::Status validateWorkingDir(const std::string& kind, const std::string&) override {
    log.Record("validate " + kind);
    return {};
  }
  velto::Status importBeforePrepare(const Context&) override {
    log.Record("import");
    return {};
  }
  velto::Status prepare(const Context&) override {
    log.Record("prepare");
    // The entry is logged even when the step fails; an empty prepare_error lets the start go on.
    return prepare_error ? velto::Status(Fail(prepare_error)) : velto::Status{};
  }
  std::pair<engine::VPNRepairResult, Error> repair(const Context&) override {
    log.Record("repair");
    // Runs after the entry is logged and before the result is returned, so a test can hold a
    // repair open at a known point.
    if (during_repair) during_repair();
    return {{.Result = "released", .Actual = "network_snapshots=1"}, Error()};
  }
  std::optional<engine::DNSLockdownStatus> PendingDNSRecoveryStatus() override {
    // Always reports a pending state, so a "degraded" answer from the controller shows that it
    // asked its coordinator.
    return engine::DNSLockdownStatus{.State = "degraded"};
  }
  // Kept apart from the fixture's log: one shows the coordinator's steps, the other the parts'
  // steps, and a test can demand that just one of them is empty.
  velto::testing::FakeCallLog log;
  Error prepare_error;
  std::function<void()> during_repair;  // run inside repair, the command lock held
};

// Reaches the snapshot through the optional interface, so it needs a controller that implements
// StatusSnapshotter.
packet::Status Snapshot(Controller& c) { return As<StatusSnapshotter>(&c)->StatusSnapshot(); }

// Walks the start order of tunnel, network and process and breaks it at each point. A failure has
// to undo the steps that were completed, and no others, and leave the state "failed" with the kind
// that was asked for.
TEST_F(ControllerTest, StartStepsAndTheRollbackOfEachFailure) {
  const Error boom = Error::New("boom");
  struct Case {
    std::string where;
    std::function<PacketRuntimeSpec(ControllerTest&)> spec;
    std::function<void(ControllerTest&)> setup;
    // The reason and the error may differ. For a missing process the reason is the bare cause,
    // while the error puts the text of ErrControllerNotImplemented in front of it.
    std::string state, kind, reason, error;
    std::vector<std::string> calls;
    // Read only for failing cases, because the success case checks its closing through Stop and
    // moves on.
    bool tunnel_device_closed, reverted, process_closed;
  } cases[] = {
      {"success",
       [](ControllerTest& t) { return t.VeltoSpec(); },
       nullptr,
       "connected",
       "veltovpn",
       "",
       "",
       {"open veltovpn", "apply veltovpn Velto", "start veltovpn network=true"},
       false,
       false,
       false},
      {"unsupported kind",
       [](ControllerTest& t) {
         // Only the kind is changed in an otherwise valid spec. The refusal comes before any step,
         // so the expected calls are empty, yet the status still shows "tun".
         PacketRuntimeSpec s = t.VeltoSpec();
         s.Kind = "tun";
         return s;
       },
       nullptr,
       "failed",
       "tun",
       "unsupported packet runtime kind \"tun\"",
       "unsupported packet runtime kind \"tun\"",
       {},
       false,
       false,
       false},
      {"tunnel",
       [](ControllerTest& t) { return t.VeltoSpec(); },
       [boom](ControllerTest& t) { t.open_error = boom; },
       "failed",
       "veltovpn",
       "boom",
       "boom",
       {"open veltovpn"},
       false,
       false,
       false},
      {"network apply: tunnel closed",
       [](ControllerTest& t) { return t.VeltoSpec(); },
       [boom](ControllerTest& t) { t.apply_error = boom; },
       "failed",
       "veltovpn",
       "boom",
       "boom",
       {"open veltovpn", "apply veltovpn Velto"},
       true,
       false,
       false},
      {"process start: network reverted, tunnel closed",
       [](ControllerTest& t) { return t.VeltoSpec(); },
       [boom](ControllerTest& t) { t.start_error = boom; },
       "failed",
       "veltovpn",
       "boom",
       "boom",
       {"open veltovpn", "apply veltovpn Velto", "start veltovpn network=true"},
       true,
       true,
       false},
      {"no veltovpn process",
       [](ControllerTest& t) { return t.VeltoSpec(); },
       [](ControllerTest& t) { t.process = nullptr; },
       "failed",
       "veltovpn",
       "veltovpn runtime returned nil process",
       "packet runtime controller is not implemented yet: veltovpn runtime returned nil process",
       {"open veltovpn", "apply veltovpn Velto", "start veltovpn network=true"},
       true,
       true,
       false},
      {"no wireguard process, tunnel unclaimed: closed",
       [](ControllerTest& t) { return t.WireGuardSpec(); },
       [](ControllerTest& t) {
         t.process = nullptr;
         // With no handle there is nothing to revert, so this case covers the rollback of the
         // tunnel alone and its start is logged with network=false.
         t.network = nullptr;
       },
       "failed",
       "wireguard",
       "wireguard runtime returned nil process",
       "packet runtime controller is not implemented yet: wireguard runtime returned nil process",
       {"open wireguard", "apply wireguard Velto", "start wireguard network=false"},
       true,
       false,
       false},
      {"wireguard start fails after its claim: the claimed device is not closed again",
       [](ControllerTest& t) { return t.WireGuardSpec(); },
       [boom](ControllerTest& t) {
         t.start_error = boom;
         // Once claimed, the device belongs to the WireGuard side. The rollback still reverts the
         // network but must leave the device alone, or it would be closed a second time.
         t.claim_before_start = true;
       },
       "failed",
       "wireguard",
       "boom",
       "boom",
       {"open wireguard", "apply wireguard Velto", "start wireguard network=true"},
       false,
       true,
       false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.where);
    ControllerTest& t = *this;
    t.calls_ = std::make_unique<velto::testing::FakeCallLog>();
    // Everything a case may change is put back first, since the cases share one fixture and a
    // leftover error would break the next start.
    t.open_error = t.apply_error = t.start_error = Error();
    t.claim_before_start = false;
    // Stays null when a case fails before the tunnel opens, and the check of ClosedDevice is then
    // skipped.
    t.tunnel = nullptr;
    t.network = MakeFakeNetwork();
    t.process = MakeFakeProcess();
    if (c.setup) c.setup(t);
    // Taken after setup, so the pointers are the very fakes this case runs with, or null where
    // setup removed them.
    std::shared_ptr<FakeNetwork> net = t.network;
    std::shared_ptr<FakeProcess> proc = t.process;
    auto ctl = Make();
    auto rt = io.Run(ctl->Start(Context::Background(), c.spec(t)));
    // Read before anything is stopped, so it shows the state that the start itself left behind.
    packet::Status st = Snapshot(*ctl);
    EXPECT_EQ(st.TunnelState, c.state);
    EXPECT_EQ(st.TunnelKind, c.kind);
    EXPECT_EQ(st.TunnelReason, c.reason);
    EXPECT_EQ(Calls(), c.calls);
    if (c.error.empty()) {
      ASSERT_TRUE(rt) << rt.error().Message();
      // Held: Stop reaches it.
      EXPECT_TRUE(As<Stopper>(ctl.get())->Stop(Context::Background()));
      EXPECT_EQ(proc->log.Count("Close"), 1);
      EXPECT_EQ(net->revert.runs, 1);
      EXPECT_EQ(Snapshot(*ctl).TunnelState, "idle");
      continue;
    }
    ASSERT_FALSE(rt);
    EXPECT_EQ(rt.error().Message(), c.error);
    // The sentinel has to match in the cases where a null process came back and in no other; an
    // ordinary step error must not look like a missing implementation.
    EXPECT_EQ(errors::Is(rt.error(), ErrControllerNotImplemented),
              c.reason.find("returned nil process") != std::string::npos);
    if (t.tunnel) EXPECT_EQ(t.tunnel->ClosedDevice(), c.tunnel_device_closed);
    if (net) EXPECT_EQ(net->revert.runs, c.reverted ? 1 : 0);
    if (proc) EXPECT_EQ(proc->log.Count("Close"), c.process_closed ? 1 : 0);
  }
}

// A second Start while a runtime is held has to fail without touching that runtime, its status or
// its spec.json. The rule is the same with and without a coordinator, so both are run.
TEST_F(ControllerTest, AHeldRuntimeIsNotReplaced) {
  for (bool with_coordinator : {false, true}) {
    SCOPED_TRACE(with_coordinator ? "with a coordinator" : "without a coordinator");
    process = MakeFakeProcess();
    // Keeps hold of the first process, whose Close count is the proof that the running session was
    // left alone.
    std::shared_ptr<FakeProcess> held = process;
    auto recovery = with_coordinator ? std::make_shared<FakeRecovery>() : nullptr;
    auto ctl = Make(recovery);
    ASSERT_TRUE(io.Run(ctl->Start(Context::Background(), VeltoSpec())));
    if (recovery) EXPECT_EQ(seen_recovery, recovery.get());
    const fs::path file = root_ / "veltovpn/spec.json";
    const std::string bytes = velto::testing::ReadFile(file);
    struct stat before {};
    // The inode and the modification time are kept besides the bytes. A file replaced by an
    // identical one would have the same content, but the new inode or time would give the write
    // away.
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    packet::Status status = Snapshot(*ctl);

    PacketRuntimeSpec other = VeltoSpec();
    // Makes the second spec differ from the stored one, so writing it would change the bytes of
    // spec.json.
    other.DisplayName = "another";
    auto again = io.Run(ctl->Start(Context::Background(), other));
    ASSERT_FALSE(again);
    // The text shown to the user names the stage and the remedy but leaves out the cause, which is
    // reached through the error's type.
    EXPECT_EQ(again.error().Message(),
              "packet recovery preflight failed stage=active-runtime; run velto repair before "
              "reconnecting");
    const auto* rec = errors::As<packetRecoveryError>(again.error());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->cause.Message(), "packet runtime must close before replacement");
    // A safety-invariant failure, with its cause beside the sentinel.
    ASSERT_EQ(again.error().Causes().size(), 2u);
    // The sentinel comes first and the specific cause second, so errors::Is and a reader of the
    // causes can both use the same error.
    EXPECT_TRUE(again.error().Causes()[0] == ErrSafetyInvariant);
    EXPECT_EQ(again.error().Causes()[1].Message(), "packet runtime must close before replacement");
    // A Prepare of another kind is refused the same way, after validation, without writing.
    velto::Status prepared = ctl->Prepare(Context::Background(), WireGuardSpec());
    ASSERT_FALSE(prepared);
    EXPECT_NE(errors::As<packetRecoveryError>(prepared.error()), nullptr);
    // The refusal has to come before the write, or a spec would be left on disk for a runtime that
    // was never started.
    EXPECT_FALSE(fs::exists(root_ / "wireguard/spec.json"));

    packet::Status after = Snapshot(*ctl);
    EXPECT_EQ(after.TunnelState, status.TunnelState);
    EXPECT_EQ(after.TunnelKind, status.TunnelKind);
    EXPECT_EQ(after.TunnelReason, status.TunnelReason);
    EXPECT_EQ(held->log.Count("Close"), 0);
    EXPECT_EQ(velto::testing::ReadFile(file), bytes);
    struct stat now {};
    ASSERT_EQ(::stat(file.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, before.st_ino);
    EXPECT_EQ(now.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(now.st_mtim.tv_sec, before.st_mtim.tv_sec);
    // Neither refusal reached the coordinator: nothing of the running runtime's is imported.
    if (recovery) {
      // The three entries are those of the first Start. The list is compared in full, so a single
      // further call by either refused request would fail here.
      EXPECT_EQ(recovery->log.Calls(),
                (std::vector<std::string>{"validate veltovpn", "import", "prepare"}));
    }
    // A Prepare of the held kind (what a reload in place runs first) rewrites spec.json and
    // leaves the held runtime running.
    ASSERT_TRUE(ctl->Prepare(Context::Background(), other));
    // Unlike Start, a Prepare of the same kind is let through while the runtime is held: the new
    // name reaches the disk and the Close count stays at 0.
    EXPECT_NE(velto::testing::ReadFile(file).find("\"display_name\": \"another\""),
              std::string::npos)
        << velto::testing::ReadFile(file);
    EXPECT_EQ(Snapshot(*ctl).TunnelState, status.TunnelState);
    EXPECT_EQ(held->log.Count("Close"), 0);
    // The held one is still the one Stop closes.
    EXPECT_TRUE(As<Stopper>(ctl.get())->Stop(Context::Background()));
    EXPECT_EQ(held->log.Count("Close"), 1);
  }
}

// Holds a repair open on another thread and starts a runtime meanwhile. The start has to suspend
// on the command lock, not block, and go on once the repair has finished.
TEST_F(ControllerTest, AStartAwaitsTheCommandLockARepairHoldsWithoutParkingAThread) {
  auto recovery = std::make_shared<FakeRecovery>();
  // The first promise tells the test that the repair is inside its hook, the second lets the hook
  // return.
  std::promise<void> entered, go_on;
  std::shared_future<void> gate = go_on.get_future().share();
  recovery->during_repair = [&] {
    entered.set_value();
    gate.wait();
  };
  auto ctl = Make(recovery);
  std::thread repair([&] { (void)As<Repairer>(ctl.get())->Repair(Context::Background()); });
  // Without this wait the start might take the lock first, and the test would pass or fail by
  // chance.
  entered.get_future().wait();

  // The loop's one thread stays free while the start waits, and no blocking-side thread waits
  // for the lock in its place.
  std::future<Result<std::shared_ptr<Runtime>>> start =
      io.Start(ctl->Start(Context::Background(), VeltoSpec()));
  // A trivial coroutine can finish only if the loop's thread is free, so this would hang if the
  // waiting start had parked it. Up to the join only EXPECT is used: returning with a joinable
  // thread would terminate the process.
  EXPECT_TRUE(io.Run([]() -> boost::asio::awaitable<bool> { co_return true; }()));
  // Running and queued blocking jobs are added together, so a wait handed to the pool is caught
  // whether or not it has begun.
  EXPECT_EQ(io.pool().blockingThreads() + io.pool().blockingQueued(), 0);
  EXPECT_TRUE(Calls().empty()) << "the start waits for the repair";

  go_on.set_value();
  repair.join();
  Result<std::shared_ptr<Runtime>> rt = start.get();
  ASSERT_TRUE(rt) << rt.error().Message();
  // The order proves the exclusion: nothing of the start's own recovery steps comes before the
  // repair's entry.
  EXPECT_EQ(recovery->log.Calls(),
            (std::vector<std::string>{"repair", "validate veltovpn", "import", "prepare"}));
  EXPECT_TRUE(As<Stopper>(ctl.get())->Stop(Context::Background()));
}

TEST_F(ControllerTest, RecoveryPrepareFailureFailsTheStartBeforeTheTunnel) {
  auto recovery = std::make_shared<FakeRecovery>();
  // The stage "dns-restore" has to show in the message, while the cause "cannot restore" stays out
  // of it.
  recovery->prepare_error = PacketRecoveryError("dns-restore", Error::New("cannot restore"));
  auto ctl = Make(recovery);
  auto rt = io.Run(ctl->Start(Context::Background(), WireGuardSpec()));
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().Message(),
            "packet recovery preflight failed stage=dns-restore; run velto repair before "
            "reconnecting");
  // Recovery runs ahead of the parts, so a failed prepare leaves no tunnel or network to roll
  // back.
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(Snapshot(*ctl).TunnelState, "failed");
  EXPECT_EQ(As<PendingDNSRecoveryReporter>(ctl.get())->PendingDNSRecoveryStatus()->State,
            "degraded");
  // This stage has a message of its own that names neither the stage nor the repair command.
  EXPECT_EQ(PacketRecoveryError("dns-ownership", Error::New("x")).Message(),
            "Velto couldn't safely restore the previous VPN DNS settings. Please contact support.");
}

TEST_F(ControllerTest, ClosingTheRuntimeTurnsTheStatusIdle) {
  auto ctl = Make();
  auto rt = io.Run(ctl->Start(Context::Background(), VeltoSpec()));
  ASSERT_TRUE(rt);
  EXPECT_EQ(Snapshot(*ctl).TunnelState, "connected");
  // Closes through the runtime and not the controller, which has to learn of it and let go of the
  // runtime.
  EXPECT_TRUE((*rt)->Close());
  EXPECT_EQ(Snapshot(*ctl).TunnelState, "idle");
  // With nothing held, Stop succeeds and leaves the state idle. The process has still been closed
  // only once.
  EXPECT_TRUE(As<Stopper>(ctl.get())->Stop(Context::Background()));
  EXPECT_EQ(Snapshot(*ctl).TunnelState, "idle");
  EXPECT_EQ(process->log.Count("Close"), 1);

  // Stop returns the runtime's close error (the process's first).
  process = MakeFakeProcess();
  process->close_error = Error::New("process close failed");
  network = MakeFakeNetwork();
  // Both halves of the close fail here, so the message that Stop returns shows which one takes
  // precedence.
  network->revert_error = Error::New("revert failed");
  ASSERT_TRUE(io.Run(ctl->Start(Context::Background(), VeltoSpec())));
  velto::Status stopped = As<Stopper>(ctl.get())->Stop(Context::Background());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "process close failed");
  // A failed close still ends the session, so the status must not stay at "connected".
  EXPECT_EQ(Snapshot(*ctl).TunnelState, "idle");
}

// Covers who answers a Repair: the held runtime if there is one, otherwise the coordinator,
// otherwise the repair of stale snapshots in the last prepared directory.
TEST_F(ControllerTest, RepairCases) {
  struct Case {
    std::string where;
    std::function<void(ControllerTest&)> setup;
    // No case sets both start and coordinator, so a coordinator's answer appears only where
    // nothing is running.
    bool start, coordinator, prepare;
    // The whole record as text, so a field that should be left out when empty, such as "dns",
    // would show up as a difference.
    std::string json;
  } cases[] = {
      {"a handle that repairs",
       [](ControllerTest& t) {
         // The ability is part of the fake's type. The plain fake network lacks it, and the
         // controller then answers "noop" with a reason.
         t.network = MakeFakeNetwork<fakenet::Reconfigure>();
         t.network->repair = {{.Result = "repaired", .Actual = "routes=2"}, Error()};
       },
       true, false, false, R"({"result":"repaired","actual":"routes=2"})"},
      {"a handle that does not", [](ControllerTest&) {}, true, false, false,
       R"({"result":"noop","reason":"network reconfigure is not supported by current runtime"})"},
      {"a process that repairs DNS: its result as \"dns\"",
       [](ControllerTest& t) {
         auto p = MakeFakeProcess<fakeproc::DNSRepair>();
         // The two repairs are reported apart: the outer result stays "noop" for the network,
         // while "dns" carries "repaired" with its counts 3 and 4.
         p->dns_repair = engine::DNSRepairResult{
             .Result = "repaired", .TransportsReset = 3, .InflightInterrupted = 4};
         t.process = p;
       },
       true, false, false,
       R"({"result":"noop","reason":"network reconfigure is not supported by current runtime","dns":{"result":"repaired","transports_reset":3,"inflight_interrupted":4}})"},
      {"no runtime: the coordinator", [](ControllerTest&) {}, false, true, false,
       R"({"result":"released","actual":"network_snapshots=1"})"},
      {"no runtime, no coordinator, no prepare: the stale repair of no directory",
       [](ControllerTest&) {}, false, false, false, R"({"result":"already_ok"})"},
      {"no runtime, no coordinator: the stale repair of the last directory", [](ControllerTest&) {},
       false, false, true, R"({"result":"already_ok"})"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.where);
    calls_ = std::make_unique<velto::testing::FakeCallLog>();
    network = MakeFakeNetwork();
    process = MakeFakeProcess();
    c.setup(*this);
    // Made after setup, on a fresh log, so that no directory prepared in an earlier case is
    // remembered.
    auto ctl = Make(c.coordinator ? std::make_shared<FakeRecovery>() : nullptr);
    if (c.prepare) ASSERT_TRUE(ctl->Prepare(Context::Background(), VeltoSpec()));
    std::shared_ptr<Runtime> rt;
    if (c.start) {
      auto got = io.Run(ctl->Start(Context::Background(), VeltoSpec()));
      ASSERT_TRUE(got);
      rt = *got;
    }
    auto [result, err] = As<Repairer>(ctl.get())->Repair(Context::Background());
    EXPECT_FALSE(err);
    // The engine's result is copied field by field into the state record first, so the comparison
    // also covers that mapping.
    EXPECT_EQ(json::Marshal(fieldcopy::As<state::VPNRepairResult>(result)), c.json);
    if (!c.start && !c.coordinator) {
      // The JSON is the same for both stale repairs, so only the logged directory tells them
      // apart: empty without a Prepare, the spec's working directory after one.
      EXPECT_EQ(Calls().back(),
                "stale repair " + (c.prepare ? (root_ / "veltovpn").string() : std::string()));
    }
    if (rt) (void)rt->Close();
  }
}

// A full Status gathers the stored state, the network handle's reports and the process's reports
// into one record, while a snapshot asks for the state alone.
TEST_F(ControllerTest, StatusMergesTheHandleAndTheProcess) {
  network = MakeFakeNetwork<fakecap::NetworkConfig, fakenet::RuntimeState, fakenet::DNSLockdown>();
  network->network_config.Interface = "Velto";
  network->network_config.Addresses = {"10.0.0.2/32"};
  network->runtime_state = {"degraded", "primary route lost"};
  network->dns_lockdown = engine::DNSLockdownStatus{.State = "active"};
  // Kept under its own type to reach the fields of these abilities, then stored in the fixture's
  // plain process pointer.
  auto proc = MakeFakeProcess<fakeproc::SplitPolicy, fakeproc::Diagnostics>();
  proc->split_policy = engine::SplitPolicyStatus{.Policy = "gfwlist"};
  proc->split_policy->DirectRegions = {"cn"};
  proc->diagnostics = engine::PacketRuntimeDiagnostics{.Kind = "veltovpn"};
  process = proc;
  auto ctl = Make();
  auto rt = io.Run(ctl->Start(Context::Background(), VeltoSpec()));
  ASSERT_TRUE(rt);

  packet::Status st = ctl->Status(Context::Background());
  // The stored state is "connected" after the start, so the handle's own state and reason have to
  // take precedence.
  EXPECT_EQ(st.TunnelState, "degraded");
  EXPECT_EQ(st.TunnelReason, "primary route lost");
  ASSERT_TRUE(st.NetworkConfig && st.DNSLockdown && st.SplitPolicy && st.RuntimeDiagnostics);
  EXPECT_EQ(st.NetworkConfig->Interface, "Velto");
  EXPECT_EQ(st.DNSLockdown->State, "active");
  EXPECT_EQ(st.SplitPolicy->DirectRegions, std::vector<std::string>{"cn"});
  EXPECT_EQ(st.RuntimeDiagnostics->Kind, "veltovpn");
  // The record is the caller's own.
  st.NetworkConfig->Addresses.push_back("changed");
  st.SplitPolicy->DirectRegions.push_back("changed");
  packet::Status again = ctl->Status(Context::Background());
  // The caller changed its copies of the lists, and a second Status must not show that; shared
  // storage would let one reader alter what the next one sees.
  EXPECT_EQ(again.NetworkConfig->Addresses, std::vector<std::string>{"10.0.0.2/32"});
  EXPECT_EQ(again.SplitPolicy->DirectRegions, std::vector<std::string>{"cn"});

  // The snapshot asks the handle for its state only.
  const int config_calls = network->log.Count("NetworkConfigStatus");
  packet::Status snap = Snapshot(*ctl);
  EXPECT_EQ(snap.TunnelState, "degraded");
  EXPECT_FALSE(snap.NetworkConfig || snap.DNSLockdown || snap.SplitPolicy ||
               snap.RuntimeDiagnostics);
  EXPECT_EQ(network->log.Count("NetworkConfigStatus"), config_calls);
  // One call for each of the two full Status requests so far; the snapshot added none.
  EXPECT_EQ(network->log.Count("DNSLockdownStatus"), 2);

  // An empty state of the handle leaves the stored one.
  {
    // The fake's own mutex guards this state, so the change is made under it, and the block
    // releases it before Status asks the handle again.
    std::lock_guard lk(network->mu);
    network->runtime_state = {};
  }
  // Falling back to "connected" shows that the handle's "degraded" was merged into the answers
  // only and never written over the stored state.
  EXPECT_EQ(ctl->Status(Context::Background()).TunnelState, "connected");
  EXPECT_EQ(Snapshot(*ctl).TunnelState, "connected");
  (void)(*rt)->Close();
}

// Two cases where taking the command lock in the wrong place would hang: a status request during a
// start, and a runtime closed from outside while Stop is running.
TEST_F(ControllerTest, StatusAnswersWhileAStartWaitsAndAForeignCloseCompletesUnderStop) {
  std::promise<void> entered, release;
  std::shared_future<void> go = release.get_future().share();
  // The apply waits until the test lets it go on.
  struct HeldApply final : FixtureParts {
    HeldApply(ControllerTest& t, std::promise<void>& entered, std::shared_future<void> go)
        : FixtureParts(t), entered_(entered), go_(std::move(go)) {}
    boost::asio::awaitable<Result<std::shared_ptr<NetworkHandle>>> ApplyNetwork(
        Context ctx, Tunnel& t, PacketRuntimeSpec s) override {
      // A promise can be fulfilled only once, so these parts serve a single start.
      entered_.set_value();
      // Blocks the thread that runs the apply, which keeps the start, and the command lock it
      // holds, in place while the test's own thread asks for the status.
      go_.wait();
      co_return co_await FixtureParts::ApplyNetwork(ctx, t, s);
    }
    std::promise<void>& entered_;
    std::shared_future<void> go_;
  };
  // Built directly, because Make always uses the plain FixtureParts.
  auto ctl = NewDaemonController(
      {.parts = std::make_shared<HeldApply>(*this, entered, go), .pool = &io.pool()});
  auto started = io.Start(ctl->Start(Context::Background(), VeltoSpec()));
  entered.get_future().wait();
  // The request has to return while the start is stuck. The state is still "idle" because it turns
  // "connected" only when the start completes.
  EXPECT_EQ(ctl->Status(Context::Background()).TunnelState, "idle");
  EXPECT_EQ(Snapshot(*ctl).TunnelKind, "veltovpn");  // Prepare has run
  release.set_value();
  auto rt = started.get();
  ASSERT_TRUE(rt);

  // The control service closes the runtime on its own thread while Stop waits for that close
  // under the command lock: the on-close hook needs only the status lock, so both complete.
  process->BlockClose();
  auto closer = std::async(std::launch::async, [&] { return (*rt)->Close(); });
  // Waits until the outside close has reached the process, so that Stop meets a close already
  // under way and does not begin one itself.
  ASSERT_TRUE(velto::testing::Eventually([&] { return process->CloseStarted(); }));
  auto stopper = std::async(std::launch::async,
                            [&] { return As<Stopper>(ctl.get())->Stop(Context::Background()); });
  // Has to come before the two get calls, since neither thread can finish while the process's
  // close is blocked.
  process->ReleaseClose();
  EXPECT_TRUE(closer.get());
  EXPECT_TRUE(stopper.get());
  EXPECT_EQ(Snapshot(*ctl).TunnelState, "idle");
  // Both callers report success, yet the process was closed once: the second caller shares the
  // first one's close.
  EXPECT_EQ(process->log.Count("Close"), 1);
}

}  // namespace
}  // namespace velto::packet
