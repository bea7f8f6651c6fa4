/*
 * Lists the compiled translation catalogues as full resource paths and registers the flags once,
 * whichever thread asks first; registerFlags stands outside the namespace because Q_INIT_RESOURCE
 * must not be used inside one.
 */
#include "gui/resources/resources.h"

#include <QDir>

#include <mutex>

// rcc names the flags' initialiser after their resource file.
static void registerFlags() { Q_INIT_RESOURCE(velto_gui_flags); }

namespace velto::gui {

QStringList translationCatalogues() {
  QStringList paths;
  const QStringList names = QDir(QStringLiteral(":/i18n"))
                                .entryList({QStringLiteral("velto_*.qm")}, QDir::Files, QDir::Name);
  for (const QString& name : names) paths.append(QStringLiteral(":/i18n/") + name);
  return paths;
}

void initFlagResources() {
  static std::once_flag once;
  std::call_once(once, registerFlags);
}

}  // namespace velto::gui
