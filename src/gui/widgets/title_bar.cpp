#include "gui/widgets/title_bar.h"

#include <QEvent>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#include <cstdio>

namespace velto::gui {
namespace {

// Re-applies the title-bar colours of one dialog from its palette; a child of the dialog.
class VeltoDialogTitleBarThemer : public QObject {
 public:
  explicit VeltoDialogTitleBarThemer(QWidget* dialog) : QObject(dialog), dialog_(dialog) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == dialog_ &&
        (event->type() == QEvent::Show || event->type() == QEvent::PaletteChange)) {
      const QColor caption = dialog_->palette().color(QPalette::Window);
      applyTitleBarColors(dialog_, caption, dialog_->palette().color(QPalette::WindowText),
                          caption.lightness() < 128);
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QWidget* dialog_;
};

}  // namespace

void applyTitleBarColors(QWidget* window, [[maybe_unused]] const QColor& caption,
                         [[maybe_unused]] const QColor& text, [[maybe_unused]] bool dark) {
  if (window == nullptr) return;
  // The caption attributes belong to the Windows desktop window manager; the platforms this
  // program is built for leave the title bar to the window manager's own theme.
  if (QGuiApplication::platformName() != QLatin1String("windows")) return;
  if (window->windowHandle() == nullptr || window->winId() == 0) return;
}

void installDialogTitleBarTheming(QWidget* dialog) {
  if (dialog == nullptr) return;
  dialog->installEventFilter(new VeltoDialogTitleBarThemer(dialog));
}

bool isGuiMemoryLogEnabled() {
  bool ok = false;
  const int value = qEnvironmentVariable("VELTO_GUI_MEM_LOG").toInt(&ok, 0);
  return ok && value > 0;
}

void writeGuiMemoryLog(const QString& message) {
  if (!isGuiMemoryLogEnabled()) return;
  std::fprintf(stderr, "velto.mem: %s\n", message.toUtf8().constData());
  std::fflush(stderr);
}

}  // namespace velto::gui
