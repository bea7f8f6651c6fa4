/*
 * Links one slot to the signals of the source's class beyond QObject's own; at each emission Qt
 * tells the slot which signal called it, and the name is logged.
 */
#include "signal_log.h"

#include <QMetaMethod>

namespace velto::gui::appstatetest {

SignalLog::SignalLog(QObject* source) {
  const QMetaObject* meta = source->metaObject();
  const QMetaMethod slot = metaObject()->method(metaObject()->indexOfSlot("hit()"));
  // Starting past QObject's methods leaves destroyed and objectNameChanged out.
  for (int i = QObject::staticMetaObject.methodCount(); i < meta->methodCount(); ++i) {
    const QMetaMethod method = meta->method(i);
    if (method.methodType() == QMetaMethod::Signal) connect(source, method, this, slot);
  }
}

void SignalLog::hit() {
  names.append(QString::fromLatin1(sender()->metaObject()->method(senderSignalIndex()).name()));
}

}  // namespace velto::gui::appstatetest
