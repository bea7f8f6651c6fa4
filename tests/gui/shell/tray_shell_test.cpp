// The tray inside the shell: what the shell registers with it and how it follows the answers on
// the shared request worker.
#include <QSignalSpy>

#include "shell_fixture.h"
#include "tray_peer.h"

namespace velto::gui {
namespace {

using shelltest::TestShellParts;

// The tests' parts with the real tray over the shell's first (recording) worker.
class RealTrayParts : public TestShellParts {
 public:
  using TestShellParts::TestShellParts;
  // The request worker is passed on unchanged, so the tray hears the same answers as the shell.
  // The preferences are not used.
  ShellTray* makeTray(AppState* state, ControlWorker* requestWorker, GuiPreferences*,
                      QObject* shell) override {
    return new VeltoTrayApp(state, requestWorker, nullptr, shell);
  }
};

class GuiTrayInShell : public shelltest::ShellFixture {
 protected:
  // The tray and the peer point into the returned shell, so a test has to keep that shell for as
  // long as it uses them. The valid runtime is set last, when the tray already exists to receive
  // it.
  std::unique_ptr<VeltoAppShell> make() {
    auto shell = std::make_unique<VeltoAppShell>(faceOptions<RealTrayParts>({}, false), nullptr);
    // The cast holds because RealTrayParts::makeTray() builds no other kind of tray.
    tray = static_cast<VeltoTrayApp*>(shell->tray());
    peer = std::make_unique<VeltoTrayAppTestPeer>(*tray);
    shell->appState()->setRuntime(shelltest::validRuntime());
    return shell;
  }
  VeltoTrayApp* tray = nullptr;
  std::unique_ptr<VeltoTrayAppTestPeer> peer;
};

// One entry serves as both Connect and Cancel; the test follows it through a whole operation, from
// the first click to the answer of the cancel.
TEST_F(GuiTrayInShell, ConnectReadsCancelOnceRegisteredAndCancels) {
  auto shell = make();
  VeltoAppShellTestPeer shellPeer(*shell);
  peer->entry("connect")->trigger();
  // Read without waiting: the entry must change as soon as the click is handled, before the worker
  // has the request.
  EXPECT_EQ(peer->text("connect"), "Cancel");
  EXPECT_TRUE(peer->entry("connect")->isEnabled());
  EXPECT_EQ(peer->text("status"), "Velto: connecting...");
  ASSERT_TRUE(requests().waitCalls("connectRuntime", 1));
  peer->entry("connect")->trigger();
  EXPECT_EQ(shellPeer.connectKind(), ConnectKind::Cancel);
  ASSERT_TRUE(requests().waitCalls("disconnectRuntime", 1));
  // The second click went out as a disconnect; a count of 2 would mean that it had started another
  // connect.
  EXPECT_EQ(requests().callsOf("connectRuntime").size(), 1u);
  EXPECT_EQ(peer->text("status"), "Canceling...");
  EXPECT_FALSE(peer->entry("connect")->isEnabled());
  // The cancel's answer ends the operation in both.
  emit requests().disconnectFinished(requests().callsOf("disconnectRuntime")[0].id,
                                     shelltest::validRuntime(), QString());
  EXPECT_FALSE(shellPeer.connectBusy());
  EXPECT_EQ(peer->text("connect"), "Connect");
  // The poll is brought down to 250 ms after the operation, so the resulting runtime is soon read
  // back.
  EXPECT_EQ(peer->statusInterval(), 250);
}

// The same failure is told in different places depending on who asked: a connect started through
// the shell leaves the tray's lines alone, one started from the tray is reported there.
TEST_F(GuiTrayInShell, AFailedNodeConnectFromTheWindowAndFromTheTray) {
  auto shell = make();
  const QString daemonLine = peer->text("daemon");
  QMetaObject::invokeMethod(shell.get(), "connectNode", Q_ARG(QString, "101"),
                            Q_ARG(QString, "Tokyo & Osaka"));
  // Qt takes a single & in a menu text as a mnemonic mark, so the name's & is doubled to be shown
  // once.
  EXPECT_EQ(peer->text("status"), "Velto: connecting Tokyo && Osaka...");
  ASSERT_TRUE(requests().waitCalls("connectNode", 1));
  emit requests().connectFinished(requests().callsOf("connectNode")[0].id, RuntimeInfo{},
                                  "node offline");
  EXPECT_EQ(peer->text("status"), "Velto: running");
  // The line saved before the connect is still there, so "node offline" was not written to the
  // tray.
  EXPECT_EQ(peer->text("daemon"), daemonLine);
  // From the tray: the failure is the tray's to show.
  emit tray->connectNodeRequested("101", "Tokyo");
  // The recorder still holds the first connect, so the second makes two and its id is at index 1.
  ASSERT_TRUE(requests().waitCalls("connectNode", 2));
  emit requests().connectFinished(requests().callsOf("connectNode")[1].id, RuntimeInfo{},
                                  "node offline");
  EXPECT_EQ(peer->text("status"), "Velto: connect failed");
  EXPECT_EQ(peer->text("daemon"), "node offline");
}

}  // namespace
}  // namespace velto::gui
