// The resources of the desktop program, compiled into velto_gui_resources: ":/styles/main.qss",
// ":/icons/...", ":/flags/<code>.png" and ":/i18n/velto_<tag>.qm".
#pragma once

#include <QStringList>

namespace velto::gui {

// The resource paths of the compiled translation catalogues, sorted.
QStringList translationCatalogues();

// Registers the flags (once; every later call does nothing). Whoever reads ":/flags/" calls it
// first: the flags' object file is linked only through this reference.
void initFlagResources();

}  // namespace velto::gui
