// The worker's slots and signals are invoked and connected by name: its meta-object must list
// exactly the interface written down in control_worker_methods.txt, the slots then the signals,
// each in declaration order (moc keeps that order within each kind).
#include <QMetaMethod>

#include <gtest/gtest.h>

#include <sstream>

#include "gui/worker/control_worker.h"
#include "support/test_support.h"

namespace velto::gui {
namespace {

TEST(GuiControlWorker, MetaObjectListsTheInterface) {
  const QMetaObject& mo = ControlWorker::staticMetaObject;
  // moc writes Qt's normalized names of the two 64-bit types.
  auto declared = [](const QByteArray& type) -> std::string {
    if (type == "qulonglong") return "quint64";
    if (type == "qlonglong") return "qint64";
    return type.toStdString();
  };
  std::ostringstream got;
  for (const QMetaMethod::MethodType kind : {QMetaMethod::Slot, QMetaMethod::Signal}) {
    for (int i = mo.methodOffset(); i < mo.methodCount(); ++i) {
      const QMetaMethod m = mo.method(i);
      if (m.access() != QMetaMethod::Public || m.methodType() != kind) continue;
      got << (kind == QMetaMethod::Slot ? "slot " : "signal ") << m.name().toStdString() << '(';
      const QList<QByteArray> types = m.parameterTypes();
      const QList<QByteArray> names = m.parameterNames();
      for (qsizetype p = 0; p < types.size(); ++p) {
        if (p > 0) got << ", ";
        got << declared(types[p]) << ' ' << names[p].toStdString();
      }
      got << ")\n";
    }
  }
  const std::string want =
      testing::ReadFile(testing::SourceDir() / "tests/gui/worker/control_worker_methods.txt");
  EXPECT_EQ(got.str(), want);
}

}  // namespace
}  // namespace velto::gui
