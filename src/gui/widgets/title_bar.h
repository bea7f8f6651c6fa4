// Title-bar theming and the memory log. The native title bar takes the theme's colours through
// the Windows desktop window manager only; on every other platform ("xcb", "wayland",
// "offscreen") both title-bar functions are inert. The memory log writes "velto.mem: <message>"
// lines to standard error while VELTO_GUI_MEM_LOG reads as an integer above 0 (decimal, 0x hex
// or 0 octal).
#pragma once

#include <QColor>
#include <QString>

class QWidget;

namespace velto::gui {

void applyTitleBarColors(QWidget* window, const QColor& caption, const QColor& text, bool dark);
// Keeps a dialog's title bar in line with its palette (on show and on palette changes).
void installDialogTitleBarTheming(QWidget* dialog);

bool isGuiMemoryLogEnabled();
void writeGuiMemoryLog(const QString& message);

}  // namespace velto::gui
