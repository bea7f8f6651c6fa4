// velto_gui_screens: every surface of the desktop program, drawn over a fake control daemon and
// written as one PNG each, for people to look at (scripts/gui-screenshots).
//
//   velto_gui_screens DIR           writes DIR/<surface>.png, the widget kit's surfaces as
//                                   DIR/<surface>-<light|dark>-<ltr|rtl>.png, and DIR/surfaces.txt
//   velto_gui_screens --check DIR   each listed file must load as a PNG of its surface's size
//                                   holding more than one colour
//
// Every GUI issue adds its pages and dialogs to the table below.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPixmap>
#include <QSettings>
#include <QTextStream>
#include <QWidget>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "gallery.h"
#include "gui/widgets/theme_palette.h"
#include "support/fake_control_daemon.h"
#include "support/test_support.h"

namespace {

// Every PNG written: the plain surfaces once, the themed ones in four variants each.
std::size_t expectedFiles();

struct Surface {
  const char* name;
  // Builds the surface over the daemon at the given address.
  std::function<std::unique_ptr<QWidget>(const QString& address)> make;
};

const std::vector<Surface>& surfaces() {
  static const std::vector<Surface> all = {
  };
  return all;
}

// The widget kit's surfaces, then the windows', then the pages' own states and dialogs.
std::vector<velto::gui::ThemedSurface> themed() {
  std::vector<velto::gui::ThemedSurface> all = velto::gui::themedSurfaces();
  const auto& windows = velto::gui::windowSurfaces();
  all.insert(all.end(), windows.begin(), windows.end());
  const auto& pages = velto::gui::pageSurfaces();
  all.insert(all.end(), pages.begin(), pages.end());
  const auto& catalog = velto::gui::catalogSurfaces();
  all.insert(all.end(), catalog.begin(), catalog.end());
  const auto& profiles = velto::gui::profileSurfaces();
  all.insert(all.end(), profiles.begin(), profiles.end());
  const auto& locations = velto::gui::locationsSurfaces();
  all.insert(all.end(), locations.begin(), locations.end());
  return all;
}

int write(const QString& dir) {
  QDir().mkpath(dir);
  velto::testing::TempDir tmp;
  // The windows' preferences go to a folder of this run, never the user's.
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope,
                     QString::fromStdString(tmp.path().string()));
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
  for (const velto::gui::PlainSurface& s : velto::gui::traySurfaces()) {
    const QPixmap shot = s.shoot();
    const QString file = QString::fromLatin1(s.name) + ".png";
    if (shot.isNull() || !shot.save(dir + "/" + file, "PNG")) {
      std::fprintf(stderr, "velto_gui_screens: cannot write %s\n", qPrintable(file));
      return 1;
    }
    out << file << ' ' << shot.width() << ' ' << shot.height() << '\n';
    std::printf("%s %dx%d\n", qPrintable(file), shot.width(), shot.height());
  }
  for (const velto::gui::ThemedSurface& s : themed()) {
    for (const auto scheme : {velto::gui::ColorScheme::Light, velto::gui::ColorScheme::Dark}) {
      for (const auto direction : {Qt::LeftToRight, Qt::RightToLeft}) {
        const QPixmap shot = s.shoot(velto::gui::themePalette(scheme), direction);
        const QString file = QStringLiteral("%1-%2-%3.png")
                                 .arg(QString::fromLatin1(s.name),
                                      scheme == velto::gui::ColorScheme::Dark ? "dark" : "light",
                                      direction == Qt::RightToLeft ? "rtl" : "ltr");
        if (shot.isNull() || !shot.save(dir + "/" + file, "PNG")) {
          std::fprintf(stderr, "velto_gui_screens: cannot write %s\n", qPrintable(file));
          return 1;
        }
        out << file << ' ' << shot.width() << ' ' << shot.height() << '\n';
        std::printf("%s %dx%d\n", qPrintable(file), shot.width(), shot.height());
      }
    }
  }
  return 0;
}

std::size_t expectedFiles() {
  return surfaces().size() + velto::gui::traySurfaces().size() + 4 * themed().size();
}

// A blank or single-colour picture means the surface did not paint.
bool holdsSeveralColours(const QImage& image) {
  const QRgb first = image.pixel(0, 0);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixel(x, y) != first) return true;
    }
  }
  return false;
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
    if (!holdsSeveralColours(image)) {
      std::fprintf(stderr, "velto_gui_screens: %s holds one colour only\n", qPrintable(f[0]));
      return 1;
    }
    ++checked;
  }
  if (checked != static_cast<int>(expectedFiles())) {
    std::fprintf(stderr, "velto_gui_screens: %d of %zu surfaces listed\n", checked,
                 expectedFiles());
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
