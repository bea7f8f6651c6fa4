#include "gui/resources/resources.h"

#include <QDir>

namespace velto::gui {

QStringList translationCatalogues() {
  QStringList paths;
  const QStringList names = QDir(QStringLiteral(":/i18n"))
                                .entryList({QStringLiteral("velto_*.qm")}, QDir::Files, QDir::Name);
  for (const QString& name : names) paths.append(QStringLiteral(":/i18n/") + name);
  return paths;
}

}  // namespace velto::gui
