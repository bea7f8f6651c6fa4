#include "gui/prefs/launch_at_login.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace velto::gui {
namespace {

constexpr int kMaxCommandLine = 260;
constexpr char kEntryName[] = "VeltoVPN.desktop";

QString defaultAutostartFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/autostart");
}

// Exec's quoting: inside double quotes '"', '`', '$' and '\' take a backslash; '%' is a field
// code unless doubled.
QString quoteExecArgument(const QString& path) {
  QString out;
  out.reserve(path.size() + 2);
  out += QLatin1Char('"');
  for (const QChar c : path) {
    if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
        c == QLatin1Char('\\')) {
      out += QLatin1Char('\\');
    } else if (c == QLatin1Char('%')) {
      out += QLatin1Char('%');
    }
    out += c;
  }
  out += QLatin1Char('"');
  return out;
}

// A desktop entry's string value escapes ('\\', '\s', '\n', '\t', '\r') undone.
QString unescapeValue(const QString& value) {
  QString out;
  for (qsizetype i = 0; i < value.size(); ++i) {
    const QChar c = value[i];
    if (c != QLatin1Char('\\') || i + 1 >= value.size()) {
      out += c;
      continue;
    }
    const QChar n = value[++i];
    if (n == QLatin1Char('s')) {
      out += QLatin1Char(' ');
    } else if (n == QLatin1Char('n')) {
      out += QLatin1Char('\n');
    } else if (n == QLatin1Char('t')) {
      out += QLatin1Char('\t');
    } else if (n == QLatin1Char('r')) {
      out += QLatin1Char('\r');
    } else {
      out += n;
    }
  }
  return out;
}

// A string value is written with the entry's own escapes: only the backslash needs one here.
QString escapeValue(const QString& value) {
  QString out = value;
  out.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
  return out;
}

}  // namespace

LaunchAtLoginRegistration::LaunchAtLoginRegistration(const QString& autostartFolder,
                                                     const QString& executablePath) {
  folder_ =
      autostartFolder.trimmed().isEmpty() ? defaultAutostartFolder() : autostartFolder.trimmed();
  executablePath_ = executablePath.trimmed().isEmpty() ? QCoreApplication::applicationFilePath()
                                                       : QDir::cleanPath(executablePath);
}

QString LaunchAtLoginRegistration::entryPath() const {
  return folder_ + QLatin1Char('/') + QLatin1String(kEntryName);
}

QString LaunchAtLoginRegistration::commandLine() const {
  return quoteExecArgument(executablePath_) + QStringLiteral(" --velto-autostart");
}

QString desktopEntryExec(const QByteArray& entry) {
  const QStringList lines = QString::fromUtf8(entry).split(QLatin1Char('\n'));
  bool inMain = false;
  for (QString line : lines) {
    line = line.trimmed();
    if (line.startsWith(QLatin1Char('['))) {
      inMain = line == QLatin1String("[Desktop Entry]");
      continue;
    }
    if (!inMain || !line.startsWith(QLatin1String("Exec"))) continue;
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    if (eq < 0 || line.left(eq).trimmed() != QLatin1String("Exec")) continue;
    return unescapeValue(line.mid(eq + 1).trimmed());
  }
  return {};
}

bool LaunchAtLoginRegistration::setEnabled(bool enabled, QString* errorText) const {
  const auto fail = [errorText] {
    if (errorText != nullptr) {
      *errorText =
          QCoreApplication::translate("GuiAutostart", "Could not update Velto login startup.");
    }
    return false;
  };
  if (!enabled) {
    if (!QFile::exists(entryPath()) && !QFileInfo(entryPath()).isSymLink()) return true;
    return QFile::remove(entryPath()) ? true : fail();
  }
  if (QDir::isRelativePath(executablePath_)) return fail();
  const QString command = commandLine();
  if (command.size() > kMaxCommandLine) return fail();
  if (!QDir().mkpath(folder_)) return fail();
  QSaveFile file(entryPath());
  if (!file.open(QIODevice::WriteOnly)) return fail();
  const QString text = QStringLiteral(
                           "[Desktop Entry]\nType=Application\nName=Velto\nExec=%1\n"
                           "Terminal=false\n")
                           .arg(escapeValue(command));
  file.write(text.toUtf8());
  if (!file.commit()) return fail();
  QFile readBack(entryPath());
  if (!readBack.open(QIODevice::ReadOnly)) return fail();
  if (desktopEntryExec(readBack.readAll()) != command) return fail();
  return true;
}

}  // namespace velto::gui
