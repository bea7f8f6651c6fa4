// velto_gui_screens: every surface of the desktop program, drawn over a fake control daemon and
// written as one PNG each, for people to look at (scripts/gui-screenshots).
//
//   velto_gui_screens DIR           writes DIR/<surface>.png and DIR/surfaces.txt
//   velto_gui_screens --check DIR   each listed file must load as a PNG of its surface's size
//
// Every GUI issue adds its pages and dialogs to the table below.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPixmap>
#include <QTextStream>
#include <QWidget>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "gui/app/options.h"
#include "gui/app/placeholder_window.h"
#include "gui/app/startup.h"
#include "support/fake_control_daemon.h"
#include "support/test_support.h"

namespace {

struct Surface {
  const char* name;
  // Builds the surface over the daemon at the given address.
  std::function<std::unique_ptr<QWidget>(const QString& address)> make;
};

const std::vector<Surface>& surfaces() {
  static const std::vector<Surface> all = {
      {"placeholder_window",
       [](const QString& address) {
         auto w = std::make_unique<velto::gui::PlaceholderWindow>();
         w->setDaemonState(velto::gui::startupDaemonState({.controlAddress = address}));
         return std::unique_ptr<QWidget>(std::move(w));
       }},
  };
  return all;
}

int write(const QString& dir) {
  QDir().mkpath(dir);
  velto::testing::TempDir tmp;
  velto::testing::FakeControlDaemon daemon((tmp / "control.sock").string());
  daemon.ServeStatus();
  const QString address = QString::fromStdString(daemon.path());
  QFile list(dir + "/surfaces.txt");
  if (!list.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 1;
  QTextStream out(&list);
  for (const Surface& s : surfaces()) {
    std::unique_ptr<QWidget> w = s.make(address);
    w->show();
    QApplication::processEvents();
    const QPixmap shot = w->grab();
    const QString file = QString::fromLatin1(s.name) + ".png";
    if (!shot.save(dir + "/" + file, "PNG")) {
      std::fprintf(stderr, "velto_gui_screens: cannot write %s\n", qPrintable(file));
      return 1;
    }
    out << file << ' ' << shot.width() << ' ' << shot.height() << '\n';
    std::printf("%s %dx%d\n", qPrintable(file), shot.width(), shot.height());
  }
  return 0;
}

int check(const QString& dir) {
  QFile list(dir + "/surfaces.txt");
  if (!list.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "velto_gui_screens: no %s/surfaces.txt\n", qPrintable(dir));
    return 1;
  }
  QTextStream in(&list);
  int checked = 0;
  for (QString line = in.readLine(); !line.isNull(); line = in.readLine()) {
    const QStringList f = line.split(' ');
    if (f.size() != 3) return 1;
    QImage image;
    if (!image.load(dir + "/" + f[0], "PNG") || image.width() != f[1].toInt() ||
        image.height() != f[2].toInt() || image.width() == 0) {
      std::fprintf(stderr, "velto_gui_screens: %s is no PNG of %sx%s\n", qPrintable(f[0]),
                   qPrintable(f[1]), qPrintable(f[2]));
      return 1;
    }
    ++checked;
  }
  if (checked != static_cast<int>(surfaces().size())) {
    std::fprintf(stderr, "velto_gui_screens: %d of %zu surfaces listed\n", checked,
                 surfaces().size());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--check") == 0) {
    QCoreApplication app(argc, argv);  // reading PNGs needs no display
    return check(QString::fromLocal8Bit(argv[2]));
  }
  QApplication app(argc, argv);
  const QStringList args = QCoreApplication::arguments();
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: velto_gui_screens [--check] DIR\n");
    return 2;
  }
  return write(args[1]);
}
