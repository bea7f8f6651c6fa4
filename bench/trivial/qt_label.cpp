// The reference of the GUI's start benchmark: a Qt Widgets program that shows one label and
// quits at its first paint.
#include <QApplication>
#include <QEvent>
#include <QLabel>

namespace {

class Label : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  bool event(QEvent* e) override {
    const bool handled = QLabel::event(e);
    if (e->type() == QEvent::Paint && !painted_) {
      painted_ = true;
      QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    }
    return handled;
  }

 private:
  bool painted_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  Label label(QStringLiteral("Daemon: running"));
  label.resize(480, 240);
  label.show();
  return app.exec();
}
