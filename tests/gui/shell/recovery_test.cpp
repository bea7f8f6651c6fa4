// A recovery through the real recovery worker: the default socket is a fake daemon's, the service
// manager and the helper's runner are the fakes of tests/support/gui.
#include <unistd.h>

#include "gui/control/transport.h"
#include "shell_fixture.h"
#include "support/fake_control_daemon.h"
#include "support/gui/fake_elevation_runner.h"
#include "support/gui/fake_service_manager.h"

namespace velto::gui {
namespace {

using shelltest::ShellFixture;
using ::velto::testing::FakeControlDaemon;
using ::velto::testing::FakeElevationRunner;
using ::velto::testing::FakeServiceManager;
using S = DaemonServiceRecovery;

// The tests' parts with the real recovery worker over the fake service manager and runner.
class RecoveryParts final : public shelltest::TestShellParts {
 public:
  RecoveryParts(std::shared_ptr<::velto::testing::FaceLog> log,
                ::velto::testing::RecordingTray** tray,
                ::velto::testing::RecordingWindows** windows,
                std::map<ShellWorkerRole, RecordingWorker*>* workers, FakeServiceManager& services,
                FakeElevationRunner& runner)
      : TestShellParts(std::move(log), tray, windows, workers),
        services_(services),
        runner_(runner) {}

  // Only the Recovery role is built here. The test asks for real workers, so the base class holds
  // a null worker map and builds real ones for the other roles.
  ControlWorker* makeWorker(ShellWorkerRole role, const QString& address) override {
    if (role != ShellWorkerRole::Recovery) return TestShellParts::makeWorker(role, address);
    return new ControlWorker(address, {.serviceManager = &services_,
                                       .elevation = &runner_,
                                       .recoveryHelper = "/opt/test/daemon-recovery.sh"});
  }

 private:
  // The worker is handed the addresses of both fakes, so the test declares them ahead of the shell
  // and they are destroyed after it.
  FakeServiceManager& services_;
  FakeElevationRunner& runner_;
};

class GuiShellRecovery : public ShellFixture {};

TEST_F(GuiShellRecovery, ThroughTheRecoveryWorker) {
  struct Case {
    const char* where;
    bool listening;
    std::vector<FakeServiceManager::Step> timeline;
    std::vector<quint32> startCodes;
    std::vector<int> helperExits;
    bool runtimeValid;
    S record;
  };
  const Case cases[] = {
      {"started, answering",
       true,
       {FakeServiceManager::State("inactive", 0), FakeServiceManager::Running(4100)},
       {0},
       {},
       true,
       S{}},
      {"start refused, the approval declined",
       false,
       {FakeServiceManager::State("inactive", 0)},
       {5},
       {126},
       false,
       S{S::Stopped, "Administrator approval was canceled.", false, true}},
  };
  for (const Case& c : cases) {
    log_->lines.clear();
    ::velto::testing::TempDir dir;
    FakeControlDaemon daemon((dir / "control.sock").string(), c.listening);
    daemon.ServeStatus();
    // This must stand before the shell is built: the shell makes a recovery worker only on the
    // default socket, and the seam makes the fake daemon's path that default.
    ControlClient::ScopedDefaultControlAddress seam(QString::fromStdString(daemon.path()),
                                                    ::getuid());
    FakeServiceManager services(c.timeline);
    services.SetStartCodes(c.startCodes);
    FakeElevationRunner runner;
    runner.Answer(c.helperExits);
    // Empty options name no address, so the shell takes the default one. The two fakes travel
    // through faceOptions to the last parameters of the RecoveryParts constructor.
    auto shell = std::make_unique<VeltoAppShell>(
        faceOptions<RecoveryParts>({}, true, services, runner), nullptr);
    ASSERT_TRUE(shell->serviceRecoveryEnabled()) << c.where;
    VeltoAppShellTestPeer peer(*shell);
    emit tray_->runtimeStatusUnavailable(S::Stopped, "The Velto service is stopped.");
    peer.recoverDaemonService();
    // No event has been processed since the call, so this is the record the call itself set; it
    // has already replaced the Stopped one and its message.
    EXPECT_EQ(shell->appState()->daemonServiceRecovery(), (S{S::Starting, "", true, false}))
        << c.where;
    // This line in the tray's log marks the end of the recovery. The checks below would see the
    // Starting record if they ran before it.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !lines("tray.refreshAfterServiceRecovery").isEmpty(); }, 60000))
        << c.where;
    EXPECT_EQ(shell->appState()->runtime().valid, c.runtimeValid) << c.where;
    EXPECT_EQ(shell->appState()->daemonServiceRecovery(), c.record) << c.where;
    // One start in both cases: the declined approval does not lead to a second start through the
    // service manager.
    EXPECT_EQ(services.Starts(), 1) << c.where;
  }
}

}  // namespace
}  // namespace velto::gui
