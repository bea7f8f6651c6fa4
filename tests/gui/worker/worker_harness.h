// The workers' test scaffolding: a worker on a QThread of its own (shut down, its thread quit and
// waited for on destruction), a spy on one of its signals by name (recording on the test's
// thread), and the fake monotonic clock that the grace window runs on.
#pragma once

#include <QMetaMethod>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

#include "gui/worker/control_worker.h"
#include "support/gui/thread_spy.h"
#include "support/scripted_http_server.h"
#include "support/test_support.h"

namespace velto::gui::workertest {

// Long enough that no reply of a loaded machine is cut by it.
inline constexpr int kTimeoutMs = 10000;

// A golden reply of tests/fixtures/control.
inline std::string golden(const std::string& name) {
  return ::velto::testing::ReadFile(::velto::testing::SourceDir() / "tests/fixtures/control" /
                                    name);
}

inline ::velto::testing::ScriptedReply jsonReply(std::string body, int status = 200) {
  return {.status = status, .body = std::move(body), .content_type = "application/json"};
}

// Sleeps pass at once: they move the clock on and then run the hook (set before the worker runs)
// with the new time, so that a peer can appear at a chosen moment of a wait.
class FakeMonotonicClock : public MonotonicClock {
 public:
  qint64 nowMs() const override { return now_.load(); }
  void sleepMs(qint64 ms) const override {
    const qint64 now = now_ += ms;
    if (onSleep) onSleep(now);
  }
  void advance(qint64 ms) { now_ += ms; }

  std::function<void(qint64 nowMs)> onSleep;

 private:
  mutable std::atomic<qint64> now_{1000000};
};

class WorkerThread {
 public:
  explicit WorkerThread(const QString& address, ControlWorkerEnvironment environment = {})
      : worker_(new ControlWorker(address, environment)) {
    worker_->moveToThread(&thread_);
    QObject::connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
    thread_.start();
  }
  ~WorkerThread() {
    worker_->requestShutdown();
    thread_.quit();
    thread_.wait();
  }
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  ControlWorker* operator->() const { return worker_; }
  ControlWorker* get() const { return worker_; }

 private:
  QThread thread_;
  ControlWorker* worker_;  // deleted on its thread when the thread ends
};

// A spy on the worker's signal of that name, recording on the test's thread.
inline std::unique_ptr<::velto::testing::ThreadSpy> SpyOn(ControlWorker* worker,
                                                          const char* signal) {
  auto spy = std::make_unique<::velto::testing::ThreadSpy>(worker, signal);
  if (!spy->valid()) {
    ADD_FAILURE() << "no signal " << signal;
    return nullptr;
  }
  return spy;
}

// Waits for the spy's next signal (or the one already there).
inline bool WaitFor(::velto::testing::ThreadSpy& spy, qsizetype count = 1) {
  return spy.wait(count);
}

}  // namespace velto::gui::workertest
