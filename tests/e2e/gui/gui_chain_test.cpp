// The proxy chain with its control steps done by the desktop program's own functions on the
// harness's socket: sign-in, the catalog, the connect, the status and the disconnect, as
// VeltoGUI makes them, against the real daemon, the test backend and the test node.
#include <QThread>

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "gui/control/account.h"
#include "gui/control/catalog.h"
#include "gui/control/connect_requests.h"
#include "gui/control/runtime_info.h"
#include "gui/control/traffic_repair.h"
#include "gui/control/version_status.h"
#include "gui/worker/control_worker.h"
#include "proxy_chain.h"
#include "support/gui/thread_spy.h"
#include "support/test_support.h"

namespace velto::e2e {
namespace {

// In milliseconds. Each control call gets this limit, and CallWorker waits 5000 longer for the
// signal (65000 against 60000), so a call that runs out of time can still report its own error
// before the wait gives up.
constexpr int kTimeoutMs = 60000;

// Puts the step's name in front of the error text, as in "login: " plus the text. An empty QString
// leaves just the name and the colon.
Error Failed(const std::string& what, const QString& error) {
  return Error::New(what + ": " + error.toStdString());
}

// The callbacks store replies in locals and return an Error, where an empty one means success; the
// expectations on those replies run once the chain has returned. The lambdas capture by reference,
// so the locals and the options must stay in scope for the whole RunProxyChain call.
TEST(E2EGUI, TheGuisControlFunctionsDriveTheChain) {
  // Checks the effective user id. GTEST_SKIP returns from the test body, so without root the
  // harness is never constructed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  DaemonHarness h;
  const QString address = QString::fromStdString(h.socketPath());
  std::ostringstream out;
  ProxyChainOptions o;
  // The stream is passed by pointer and has to outlive the run; its text is printed only if the
  // chain's error assertion fails.
  o.out = &out;
  o.checkPAC = false;
  gui::RuntimeInfo connected, statusWhileConnected, disconnected, afterDisconnect;
  o.login = [&](DaemonHarness&) -> Error {
    QString error;
    const gui::RuntimeInfo r =
        gui::ControlClient::login(address, QString::fromStdString(o.user),
                                  QString::fromStdString(o.password), false, kTimeoutMs, &error);
    if (!r.valid) return Failed("login", error);
    // A valid reply alone does not pass: the state must be exactly "logged_in", and any other
    // state ends up in the error text.
    if (r.authState != "logged_in") return Error::New("auth_state " + r.authState.toStdString());
    return {};
  };
  o.catalogHoldsNode = [&](DaemonHarness&) -> Error {
    QString error;
    // Polls for up to 60 seconds until node 101 is listed. any_of is false on an empty list, so an
    // empty catalog just means another try. The error string lives outside the predicate, so the
    // failure message can use it after the last attempt.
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
  // Takes two replies: the one to the disconnect itself and a fresh status after it, so the
  // expectations can check that both show no connection. If the first is invalid, the second is
  // never requested.
  o.disconnect = [&](DaemonHarness&) -> Error {
    QString error;
    disconnected = gui::ControlClient::disconnectRuntime(address, kTimeoutMs, &error);
    if (!disconnected.valid) return Failed("disconnectRuntime", error);
    afterDisconnect = gui::ControlClient::fetchStatus(address, kTimeoutMs, &error);
    return afterDisconnect.valid ? Error() : Failed("fetchStatus after the disconnect", error);
  };
  ProxyChainResult r = RunProxyChain(h, o);
  // ASSERT leaves the test here on an error, so the expectations below never judge replies that a
  // stopped chain did not fill in.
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

// One slot of a worker on its own thread, invoked by name and queued; the finished signal's
// arguments, or an empty list when it never came.
template <typename Invoke>
QList<QVariant> CallWorker(gui::ControlWorker* worker, const char* signal, Invoke invoke) {
  // The spy must exist before invoke() queues the call, or a quick worker could emit the signal
  // before anything listens.
  velto::testing::ThreadSpy spy(worker, signal);
  // The order matters: a bad signal name or a refused invoke returns at once instead of sitting
  // out the 65-second wait.
  if (!spy.valid() || !invoke() || !spy.wait(1, kTimeoutMs + 5000)) return {};
  return spy.takeFirst();
}

// errorArg is the position of the error text in the signal's arguments, 2 for the callers here.
// The empty list is tested first because indexing it would be out of range.
Error WorkerFailed(const char* what, const QList<QVariant>& args, int errorArg) {
  return Failed(what, args.isEmpty() ? QStringLiteral("no signal") : args[errorArg].toString());
}

TEST(E2EGUI, AControlWorkerOnItsThreadDrivesTheChain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  DaemonHarness h;
  QThread thread;
  // Created without a parent, since Qt does not move an object that has one to another thread.
  // Ownership passes to the finished connection below, which deletes it as the thread ends.
  auto* worker = new gui::ControlWorker(QString::fromStdString(h.socketPath()));
  worker->moveToThread(&thread);
  QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
  thread.start();
  std::ostringstream out;
  ProxyChainOptions o;
  o.out = &out;
  o.checkPAC = false;
  // Request counter, raised before each call: the first call sends 1, and each catalog retry takes
  // a new number.
  quint64 id = 0;
  gui::RuntimeInfo connected, statusWhileConnected, disconnected;
  gui::TrafficInfo traffic;
  o.login = [&](DaemonHarness&) -> Error {
    const QList<QVariant> a = CallWorker(worker, "loginFinished", [&] {
      // The slot is found by name at run time, so a wrong name or argument type makes invokeMethod
      // return false rather than fail to compile. The queued connection makes it run on the
      // worker's thread.
      return QMetaObject::invokeMethod(worker, "login", Qt::QueuedConnection, Q_ARG(quint64, ++id),
                                       Q_ARG(QString, QString::fromStdString(o.user)),
                                       Q_ARG(QString, QString::fromStdString(o.password)),
                                       Q_ARG(bool, false), Q_ARG(int, kTimeoutMs));
    });
    // The emptiness test guards the indexing. The arguments are read as request id, reply and
    // error text, in that order.
    if (a.isEmpty() || !a[1].value<gui::RuntimeInfo>().valid) return WorkerFailed("login", a, 2);
    return a[0].value<quint64>() == id ? Error() : Error::New("login: another request id");
  };
  o.catalogHoldsNode = [&](DaemonHarness&) -> Error {
    // Kept outside the predicate so the last attempt's arguments survive for the message; if no
    // signal came, it reads "no signal".
    QList<QVariant> a;
    const bool seen = velto::testing::Eventually(
        [&] {
          a = CallWorker(worker, "nodesFinished", [&] {
            return QMetaObject::invokeMethod(worker, "fetchNodes", Qt::QueuedConnection,
                                             Q_ARG(quint64, ++id), Q_ARG(bool, false),
                                             Q_ARG(int, kTimeoutMs));
          });
          // A missing signal counts as a failed poll, not as the end of the step.
          if (a.isEmpty()) return false;
          const gui::NodesInfo nodes = a[1].value<gui::NodesInfo>();
          return std::any_of(nodes.nodes.begin(), nodes.nodes.end(),
                             [&](const gui::NodeInfo& n) { return n.id == "101"; });
        },
        std::chrono::seconds(60));
    return seen ? Error() : WorkerFailed("fetchNodes never listed node 101", a, 2);
  };
  o.connect = [&](DaemonHarness&) -> Error {
    const QList<QVariant> a = CallWorker(worker, "connectFinished", [&] {
      return QMetaObject::invokeMethod(worker, "connectNode", Qt::QueuedConnection,
                                       Q_ARG(quint64, ++id), Q_ARG(QString, "101"),
                                       Q_ARG(int, kTimeoutMs));
    });
    // Without a signal the reply keeps its initial value, and its valid flag decides the result
    // below.
    if (!a.isEmpty()) connected = a[1].value<gui::RuntimeInfo>();
    return connected.valid ? Error() : WorkerFailed("connectNode", a, 2);
  };
  o.whileConnected = {
      {"fetchStatus",
       [&](DaemonHarness&) -> Error {
         const QList<QVariant> a = CallWorker(worker, "statusFinished", [&] {
           return QMetaObject::invokeMethod(worker, "fetchStatus", Qt::QueuedConnection,
                                            Q_ARG(quint64, ++id), Q_ARG(int, kTimeoutMs));
         });
         if (!a.isEmpty()) statusWhileConnected = a[1].value<gui::RuntimeInfo>();
         return statusWhileConnected.valid ? Error() : WorkerFailed("fetchStatus", a, 2);
       }},
      {"fetchTraffic", [&](DaemonHarness&) -> Error {
         const QList<QVariant> a = CallWorker(worker, "trafficFinished", [&] {
           return QMetaObject::invokeMethod(worker, "fetchTraffic", Qt::QueuedConnection,
                                            Q_ARG(quint64, ++id), Q_ARG(int, kTimeoutMs));
         });
         if (!a.isEmpty()) traffic = a[1].value<gui::TrafficInfo>();
         return traffic.available ? Error() : WorkerFailed("fetchTraffic", a, 2);
       }}};
  o.disconnect = [&](DaemonHarness&) -> Error {
    const QList<QVariant> a = CallWorker(worker, "disconnectFinished", [&] {
      return QMetaObject::invokeMethod(worker, "disconnectRuntime", Qt::QueuedConnection,
                                       Q_ARG(quint64, ++id), Q_ARG(int, kTimeoutMs));
    });
    if (!a.isEmpty()) disconnected = a[1].value<gui::RuntimeInfo>();
    return disconnected.valid ? Error() : WorkerFailed("disconnectRuntime", a, 2);
  };
  ProxyChainResult r = RunProxyChain(h, o);
  // The shutdown comes before the assertion because ASSERT returns from the test, and destroying a
  // QThread that is still running aborts the process. This call is made directly from the test's
  // thread while the worker still exists; after wait() the worker must not be used.
  worker->requestShutdown();
  thread.quit();
  thread.wait();
  ASSERT_FALSE(r.err) << out.str();
  EXPECT_EQ(connected.connectedNodeId, "101");
  EXPECT_TRUE(gui::isRuntimeConnected(statusWhileConnected));
  EXPECT_EQ(statusWhileConnected.connectedNode.id, "101");
  EXPECT_TRUE(traffic.available);
  EXPECT_EQ(traffic.unit, "payload");
  EXPECT_FALSE(traffic.session.isEmpty());
  EXPECT_TRUE(traffic.sampled_at.isValid());
  EXPECT_FALSE(gui::isRuntimeConnected(disconnected));
}

}  // namespace
}  // namespace velto::e2e
