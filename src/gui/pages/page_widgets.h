// Small pieces the pages share: the menu button with a trailing chevron, and setting a button's
// check inside an exclusive group (which on its own refuses to uncheck its checked button).
#pragma once

#include <QString>

class QAbstractButton;
class QPushButton;

namespace velto::gui {

// A QPushButton of the object name and minimum height holding a text chevron
// (VeltoModeMenuChevron) at its trailing end, transparent to the mouse; no text.
QPushButton* createMenuButton(const QString& objectName, int minimumHeight);
// Sets the check whether or not the button's exclusive group would allow it, so that a render
// can leave every button of a group unchecked.
void setButtonChecked(QAbstractButton* button, bool checked);

}  // namespace velto::gui
