#include "gui/app/options.h"

namespace velto::gui {

bool parseAppOptions(const QStringList& arguments, AppOptions& options, QString& errorText) {
  static const QString kAddress = QStringLiteral("--control-address");
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString& a = arguments[i];
    if (a == QLatin1String("--exit-after-first-frame")) {
      options.exitAfterFirstFrame = true;
    } else if (a == kAddress) {
      if (i + 1 >= arguments.size() || arguments[i + 1].isEmpty()) {
        errorText = QStringLiteral("--control-address needs a path");
        return false;
      }
      options.controlAddress = arguments[++i];
    } else if (a.startsWith(kAddress + QLatin1Char('='))) {
      options.controlAddress = a.mid(kAddress.size() + 1);
      if (options.controlAddress.isEmpty()) {
        errorText = QStringLiteral("--control-address needs a path");
        return false;
      }
    }
  }
  return true;
}

}  // namespace velto::gui
