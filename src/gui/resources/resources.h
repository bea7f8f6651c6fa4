// The resources of the desktop program, compiled into velto_gui_resources: ":/styles/main.qss",
// ":/icons/...", ":/flags/<code>.png" and ":/i18n/velto_<tag>.qm".
#pragma once

#include <QStringList>

namespace velto::gui {

// The resource paths of the compiled translation catalogues, sorted.
QStringList translationCatalogues();

}  // namespace velto::gui
