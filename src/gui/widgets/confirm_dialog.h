// A themed, modal question with two or three answers. runConfirmDialog blocks in the dialog's
// own event loop, so other queued GUI events (daemon answers, timers) run before it returns.
// The reject button is the default and the trailing one, so Enter and Escape both answer 0.
#pragma once

#include <QString>

class QWidget;

namespace velto::gui {

struct ThemePalette;

struct ConfirmDialogOptions {
  QString windowTitle;
  QString title;
  QString message;
  QString detail;  // muted second text; none when blank
  QString acceptText;
  QString rejectText;
  QString alternateText;  // the third button exists only when this is not blank
  QString acceptAccessibleName;
  QString rejectAccessibleName;
  QString alternateAccessibleName;
  bool destructive = true;  // the accept button in the danger colours
};

enum ConfirmDialogAnswer { kConfirmRejected = 0, kConfirmAccepted = 1, kConfirmAlternate = 2 };

// 0 rejected (reject button, Escape, closed), 1 accepted, 2 alternate.
int runConfirmDialog(QWidget* parent, const ThemePalette& palette,
                     const ConfirmDialogOptions& options);

}  // namespace velto::gui
