// The connect cancel from the owner's thread and the shutdown: a cancel reaches a connect that
// is still queued or already running, and no other request; a shutdown ends the running request
// (which still emits) and silences every later slot. The handshake test runs many connect and
// cancel pairs across the two threads, each cancel landing at a random moment of the worker's
// start, and no cancel may be lost.
#include <QTest>

#include <errno.h>

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "gui/control/transport.h"
#include "gui/worker/control_worker.h"
#include "support/fake_control_daemon.h"
#include "support/test_support.h"
#include "worker_harness.h"

namespace velto::gui {
namespace {

using namespace ControlClient;
using ::velto::testing::FakeControlDaemon;
using workertest::golden;
using workertest::jsonReply;
using workertest::kTimeoutMs;
using workertest::SpyOn;
using workertest::WaitFor;
using workertest::WorkerThread;

const QString kCanceled = "control request canceled";

class GuiWorkerCancel : public ::testing::Test {
 protected:
  ::velto::testing::TempDir dir_;
  FakeControlDaemon daemon_{(dir_ / "control.sock").string()};
  QString address_ = QString::fromStdString(daemon_.path());
  int trafficRequests_ = 0;

  // The worker kept busy by a traffic request the daemon holds, until Release.
  void holdTraffic(WorkerThread& worker, quint64 id) {
    ::velto::testing::ScriptedReply held = jsonReply(golden("traffic.json"));
    held.hold = true;
    daemon_.On("GET", "/v1/traffic", held);
    daemon_.server().Rearm();
    ASSERT_TRUE(QMetaObject::invokeMethod(worker.get(), "fetchTraffic", Qt::QueuedConnection,
                                          Q_ARG(quint64, id), Q_ARG(int, kTimeoutMs)));
    ASSERT_TRUE(daemon_.server().WaitForRequests("/v1/traffic", ++trafficRequests_));
  }
  bool connect(WorkerThread& worker, quint64 id) {
    return QMetaObject::invokeMethod(worker.get(), "connectNode", Qt::QueuedConnection,
                                     Q_ARG(quint64, id), Q_ARG(QString, "jp-3"),
                                     Q_ARG(int, kTimeoutMs));
  }
  // Runs after everything queued on the worker before it.
  void drain(WorkerThread& worker) {
    std::atomic<bool> done = false;
    QMetaObject::invokeMethod(
        worker.get(), [&] { done = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 30000));
  }
};

TEST_F(GuiWorkerCancel, QueuedAndRunningConnects) {
  WorkerThread worker(address_);
  daemon_.On("POST", "/v1/connect", jsonReply(golden("status_full.json")));
  auto connects = SpyOn(worker.get(), "connectFinished");
  auto traffic = SpyOn(worker.get(), "trafficFinished");

  // Queued: the worker raises the flag itself when the connect starts; nothing reaches the
  // daemon.
  holdTraffic(worker, 1);
  ASSERT_TRUE(connect(worker, 2));
  worker->cancelConnectRequest(2);
  daemon_.server().Release();
  ASSERT_TRUE(WaitFor(*connects));
  const QList<QVariant> queued = connects->takeFirst();
  EXPECT_EQ(queued[0].value<quint64>(), 2u);
  EXPECT_FALSE(queued[1].value<RuntimeInfo>().valid);
  EXPECT_EQ(queued[2].toString(), kCanceled);
  EXPECT_EQ(daemon_.server().Requests("/v1/connect"), 0);
  ASSERT_TRUE(WaitFor(*traffic));
  traffic->clear();

  // A then B asked to cancel before either starts: only the last id is remembered.
  holdTraffic(worker, 3);
  ASSERT_TRUE(connect(worker, 4));
  ASSERT_TRUE(connect(worker, 5));
  worker->cancelConnectRequest(4);
  worker->cancelConnectRequest(5);
  daemon_.server().Release();
  ASSERT_TRUE(WaitFor(*connects, 2));
  const QList<QVariant> a = connects->takeFirst();
  EXPECT_EQ(a[0].value<quint64>(), 4u);
  EXPECT_TRUE(a[1].value<RuntimeInfo>().valid) << "A's cancel was superseded by B's";
  EXPECT_EQ(a[2].toString(), "");
  const QList<QVariant> b = connects->takeFirst();
  EXPECT_EQ(b[0].value<quint64>(), 5u);
  EXPECT_EQ(b[2].toString(), kCanceled);
  EXPECT_EQ(daemon_.server().Requests("/v1/connect"), 1) << "only A reached the daemon";
  ASSERT_TRUE(WaitFor(*traffic));
  traffic->clear();

  // A running request that is no connect, under the id asked to cancel.
  holdTraffic(worker, 6);
  worker->cancelConnectRequest(6);
  daemon_.server().Release();
  ASSERT_TRUE(WaitFor(*traffic));
  EXPECT_EQ(traffic->takeFirst()[2].toString(), "") << "a traffic request is no connect";

  // A finished connect's cancel changes nothing later.
  worker->cancelConnectRequest(4);
  ASSERT_TRUE(connect(worker, 7));
  ASSERT_TRUE(WaitFor(*connects));
  EXPECT_EQ(connects->takeFirst()[2].toString(), "");

  // Running: the daemon holds the reply.
  ::velto::testing::ScriptedReply held = jsonReply(golden("status_full.json"));
  held.hold = true;
  daemon_.On("POST", "/v1/connect", held);
  daemon_.server().Rearm();
  daemon_.ClearLog();
  ASSERT_TRUE(connect(worker, 8));
  ASSERT_TRUE(daemon_.server().WaitForRequests("/v1/connect", 1));
  worker->cancelConnectRequest(8);
  ASSERT_TRUE(WaitFor(*connects));
  const QList<QVariant> running = connects->takeFirst();
  EXPECT_EQ(running[0].value<quint64>(), 8u);
  EXPECT_EQ(running[2].toString(), kCanceled);
}

TEST_F(GuiWorkerCancel, ShutdownEndsTheRunningRequestAndSilencesTheRest) {
  WorkerThread worker(address_);
  auto traffic = SpyOn(worker.get(), "trafficFinished");
  auto versions = SpyOn(worker.get(), "versionFinished");
  auto connects = SpyOn(worker.get(), "connectFinished");
  holdTraffic(worker, 1);
  QMetaObject::invokeMethod(worker.get(), "fetchVersion", Qt::QueuedConnection, Q_ARG(quint64, 2),
                            Q_ARG(int, kTimeoutMs));
  worker->requestShutdown();
  ASSERT_TRUE(WaitFor(*traffic));
  const QList<QVariant> ended = traffic->takeFirst();
  EXPECT_EQ(ended[0].value<quint64>(), 1u);
  EXPECT_EQ(ended[2].toString(), kCanceled);
  ASSERT_TRUE(connect(worker, 3));
  drain(worker);
  EXPECT_EQ(versions->count(), 0) << "queued before the shutdown, started after it";
  EXPECT_EQ(connects->count(), 0);
  EXPECT_EQ(daemon_.server().Requests(), 1);
  daemon_.server().Release();
}

TEST_F(GuiWorkerCancel, HandshakeNeverLosesACancel) {
  // Each connect's opening waits until its cancel was asked for, then fails as a missing socket
  // would: the text is the cancellation's only when the flag was seen.
  std::atomic<quint64> expected = 0;
  std::atomic<quint64> canceled = 0;
  ScopedSocketOpener opener([&](const QString&) {
    while (canceled.load() != expected.load()) std::this_thread::yield();
    return OpenedSocket{.fd = -1, .error = ENOENT};
  });
  WorkerThread worker(address_);
  std::atomic<quint64> finished = 0;
  QString lastError;
  std::mutex mu;
  QObject::connect(
      worker.get(), &ControlWorker::connectFinished, worker.get(),
      [&](quint64 id, const RuntimeInfo&, const QString& error) {
        {
          std::lock_guard lock(mu);
          lastError = error;
        }
        finished.store(id);
        finished.notify_all();
      },
      Qt::DirectConnection);
  std::mt19937 random(79);
  constexpr quint64 kPairs = 10000;
  quint64 lost = 0;
  for (quint64 id = 1; id <= kPairs; ++id) {
    expected.store(id);
    ASSERT_TRUE(connect(worker, id));
    // A random moment of the worker's start: before it, inside it, or after it began to open.
    for (unsigned spin = random() % 4096; spin > 0; --spin)
      std::atomic_signal_fence(std::memory_order_seq_cst);
    worker->cancelConnectRequest(id);
    canceled.store(id);
    for (quint64 seen = finished.load(); seen != id; seen = finished.load()) finished.wait(seen);
    std::lock_guard lock(mu);
    if (lastError != kCanceled) ++lost;
  }
  EXPECT_EQ(lost, 0u);
}

}  // namespace
}  // namespace velto::gui
