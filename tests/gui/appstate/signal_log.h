// Records, in order, the name of every signal an object emits, so that a test can check which
// signals came and in which order.
#pragma once

#include <QObject>
#include <QStringList>

#include <ostream>

namespace velto::gui::appstatetest {

class SignalLog : public QObject {
  Q_OBJECT

 public:
  // Every signal that source's own class declares.
  explicit SignalLog(QObject* source);
  QStringList names;
  void clear() { names.clear(); }

 private slots:
  void hit();
};

}  // namespace velto::gui::appstatetest

// Readable failure output for the names.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}
