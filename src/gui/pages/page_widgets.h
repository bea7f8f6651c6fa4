// Small pieces the pages share: the menu button with a trailing chevron, and setting a button's
// check inside an exclusive group (which on its own refuses to uncheck its checked button).
#pragma once

#include <QString>

class QAbstractButton;
class QFrame;
class QVBoxLayout;
class QKeyEvent;
class QPushButton;
class QScrollArea;

namespace velto::gui {

// A QPushButton of the object name and minimum height holding a text chevron
// (VeltoModeMenuChevron) at its trailing end, transparent to the mouse; no text.
QPushButton* createMenuButton(const QString& objectName, int minimumHeight);
// A card of the pages: a QFrame of the object name with a vertical layout (margins 22, 18, 22,
// 18; spacing 10) that starts with the card title; the layout is handed out.
QFrame* createPageCard(const QString& objectName, const QString& title, QVBoxLayout** layout);
// The page's scrolling column of cards, added to the page's layout with stretch 1: a frameless
// area that scrolls only vertically, with themed bars, named <prefix>ScrollArea, and its content
// <prefix>ScrollContent; the cards' layout (no margins, spacing 12, a trailing gap of 8) is
// returned, the area handed out. The content goes into the area, and the area into the page,
// while it is still empty: placed there full, it would be measured at once, and measured again
// once the page is styled.
QVBoxLayout* addPageScrollColumn(QVBoxLayout* page, const QString& prefix, QScrollArea** area);
// Sets the check whether or not the button's exclusive group would allow it, so that a render
// can leave every button of a group unchecked.
void setButtonChecked(QAbstractButton* button, bool checked);
// The key's text holds a printable character (what a list's type-ahead would take).
bool keyHasPrintableText(const QKeyEvent* event);

}  // namespace velto::gui
