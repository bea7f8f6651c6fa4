// The proxy chain with its control steps done by the desktop program's own functions on the
// harness's socket: sign-in, the catalog, the connect, the status and the disconnect, as
// VeltoGUI makes them, against the real daemon, the test backend and the test node.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "gui/control/account.h"
#include "gui/control/catalog.h"
#include "gui/control/connect_requests.h"
#include "gui/control/runtime_info.h"
#include "gui/control/version_status.h"
#include "proxy_chain.h"
#include "support/test_support.h"

namespace velto::e2e {
namespace {

constexpr int kTimeoutMs = 60000;

Error Failed(const std::string& what, const QString& error) {
  return Error::New(what + ": " + error.toStdString());
}

TEST(E2EGUI, TheGuisControlFunctionsDriveTheChain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  DaemonHarness h;
  const QString address = QString::fromStdString(h.socketPath());
  std::ostringstream out;
  ProxyChainOptions o;
  o.out = &out;
  o.checkPAC = false;
  gui::RuntimeInfo connected, statusWhileConnected, disconnected, afterDisconnect;
  o.login = [&](DaemonHarness&) -> Error {
    QString error;
    const gui::RuntimeInfo r =
        gui::ControlClient::login(address, QString::fromStdString(o.user),
                                  QString::fromStdString(o.password), false, kTimeoutMs, &error);
    if (!r.valid) return Failed("login", error);
    if (r.authState != "logged_in") return Error::New("auth_state " + r.authState.toStdString());
    return {};
  };
  o.catalogHoldsNode = [&](DaemonHarness&) -> Error {
    QString error;
    const bool seen = velto::testing::Eventually(
        [&] {
          const gui::NodesInfo nodes = gui::ControlClient::fetchNodes(address, kTimeoutMs, &error);
          return std::any_of(nodes.nodes.begin(), nodes.nodes.end(),
                             [&](const gui::NodeInfo& n) { return n.id == "101"; });
        },
        std::chrono::seconds(60));
    return seen ? Error() : Failed("fetchNodes never listed node 101", error);
  };
  o.connect = [&](DaemonHarness&) -> Error {
    QString error;
    connected = gui::ControlClient::connectNode(address, "101", kTimeoutMs, &error);
    return connected.valid ? Error() : Failed("connectNode", error);
  };
  o.whileConnected = {{"fetchStatus", [&](DaemonHarness&) -> Error {
                         QString error;
                         statusWhileConnected =
                             gui::ControlClient::fetchStatus(address, kTimeoutMs, &error);
                         return statusWhileConnected.valid ? Error() : Failed("fetchStatus", error);
                       }}};
  o.disconnect = [&](DaemonHarness&) -> Error {
    QString error;
    disconnected = gui::ControlClient::disconnectRuntime(address, kTimeoutMs, &error);
    if (!disconnected.valid) return Failed("disconnectRuntime", error);
    afterDisconnect = gui::ControlClient::fetchStatus(address, kTimeoutMs, &error);
    return afterDisconnect.valid ? Error() : Failed("fetchStatus after the disconnect", error);
  };
  ProxyChainResult r = RunProxyChain(h, o);
  ASSERT_FALSE(r.err) << out.str();
  EXPECT_TRUE(gui::isRuntimeConnected(connected));
  EXPECT_EQ(connected.connectedNodeId, "101");
  EXPECT_TRUE(gui::isRuntimeConnected(statusWhileConnected));
  EXPECT_TRUE(gui::isRuntimeLoggedIn(statusWhileConnected));
  EXPECT_EQ(statusWhileConnected.connectedNode.id, "101");
  EXPECT_EQ(statusWhileConnected.connectedSource, "node");
  EXPECT_EQ(r.socksPage, o.page);
  EXPECT_EQ(r.httpPage, o.page);
  EXPECT_FALSE(gui::isRuntimeConnected(disconnected));
  EXPECT_TRUE(afterDisconnect.valid);
  EXPECT_FALSE(gui::isRuntimeConnected(afterDisconnect));
  EXPECT_TRUE(afterDisconnect.connectedNodeId.isEmpty());
}

}  // namespace
}  // namespace velto::e2e
