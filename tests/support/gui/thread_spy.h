// A signal spy for an object on another thread (header-only): QSignalSpy connects directly, so
// it would append on the emitting thread while the test's thread reads; this one connects queued
// and records on the thread that made it, which must run events (wait does).
//
//   ThreadSpy spy(worker, "statusFinished");
//   QMetaObject::invokeMethod(worker, "fetchStatus", Qt::QueuedConnection, ...);
//   ASSERT_TRUE(spy.wait());
//   const QList<QVariant> args = spy.takeFirst();
#pragma once

#include <QList>
#include <QMetaMethod>
#include <QObject>
#include <QTest>
#include <QVariant>

namespace velto::testing {

class ThreadSpy : public QObject {
 public:
  // The signal of that name (the last one when names repeat); valid() false when there is none.
  ThreadSpy(QObject* object, const char* signal) {
    const QMetaObject* mo = object->metaObject();
    for (int i = 0; i < mo->methodCount(); ++i) {
      const QMetaMethod m = mo->method(i);
      if (m.methodType() == QMetaMethod::Signal && m.name() == signal) signal_ = m;
    }
    if (!signal_.isValid()) return;
    // The slot index just past QObject's own methods: qt_metacall below catches it.
    connected_ = QMetaObject::connect(object, signal_.methodIndex(), this,
                                      QObject::staticMetaObject.methodCount(), Qt::QueuedConnection,
                                      nullptr);
  }

  bool valid() const { return connected_; }
  qsizetype count() const { return received_.size(); }
  QList<QVariant> takeFirst() { return received_.takeFirst(); }
  void clear() { received_.clear(); }
  // Runs this thread's events until count signals arrived or timeoutMs passed.
  bool wait(qsizetype count = 1, int timeoutMs = 30000) {
    return QTest::qWaitFor([&] { return received_.size() >= count; }, timeoutMs) ||
           received_.size() >= count;
  }

  int qt_metacall(QMetaObject::Call call, int id, void** argv) override {
    id = QObject::qt_metacall(call, id, argv);
    if (id < 0 || call != QMetaObject::InvokeMetaMethod) return id;
    if (id == 0) {
      QList<QVariant> args;
      for (int i = 0; i < signal_.parameterCount(); ++i) {
        args.append(QVariant(signal_.parameterMetaType(i), argv[i + 1]));
      }
      received_.append(args);
    }
    return id - 1;
  }

 private:
  QMetaMethod signal_;
  bool connected_ = false;
  QList<QList<QVariant>> received_;
};

}  // namespace velto::testing
