// A ControlWorker on its own thread for the GUI's end-to-end tests, called by slot name and
// queued, as the shell calls it; the answers arrive on the GUI thread through the worker's
// signals, connected by each test to the surface it drives.
#pragma once

#include <QObject>
#include <QTest>
#include <QThread>

#include <functional>

#include <gtest/gtest.h>

#include "gui/worker/control_worker.h"

namespace velto::e2e {

inline constexpr int kProfilesTimeoutMs = 60000;

// The worker on its thread, with the answers the relay is waiting for.
struct WorkerRelay {
  explicit WorkerRelay(const QString& address) : worker(new gui::ControlWorker(address)) {
    worker->moveToThread(&thread);
    QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
    thread.start();
  }
  ~WorkerRelay() {
    worker->requestShutdown();
    thread.quit();
    thread.wait();
  }
  template <typename... Args>
  void call(const char* slot, Args... args) {
    ASSERT_TRUE(QMetaObject::invokeMethod(worker, slot, Qt::QueuedConnection, args...)) << slot;
  }
  // Waits for what the code exposes, never a fixed time.
  static bool until(const std::function<bool()>& done) {
    return QTest::qWaitFor(done, kProfilesTimeoutMs + 5000);
  }

  QThread thread;
  gui::ControlWorker* worker;
  QObject context;  // the answers run on the GUI thread
  quint64 id = 0;
};

}  // namespace velto::e2e
