/*
 * Assembles the dialog from the options, runs it and turns its result into one of the answer
 * values. The icon and texts form the upper row, the buttons the lower one, and blank optional
 * texts leave their widgets out. Each button ends the event loop with its own result code, which
 * runConfirmDialog checks before returning it.
 */
#include "gui/widgets/confirm_dialog.h"

#include <QCoreApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/widgets/theme_palette.h"
#include "gui/widgets/widget_helpers.h"

namespace velto::gui {
namespace {

bool isBlank(const QString& text) { return text.trimmed().isEmpty(); }

QLabel* wrappedLabel(const QString& text, const char* objectName) {
  // Created without a parent; the dialog takes ownership once the layouts holding the label are
  // joined to its own layout.
  auto* label = new QLabel(text);
  label->setObjectName(QLatin1String(objectName));
  label->setWordWrap(true);
  return label;
}

QPushButton* answerButton(const QString& text, const char* objectName,
                          const QString& accessibleName) {
  auto* button = new QPushButton(text);
  button->setObjectName(QLatin1String(objectName));
  if (!isBlank(accessibleName)) button->setAccessibleName(accessibleName);
  return button;
}

}  // namespace

int runConfirmDialog(QWidget* parent, const ThemePalette& palette,
                     const ConfirmDialogOptions& options) {
  // Lives on the stack, so the dialog and its child widgets are gone when the function returns.
  QDialog dialog(parent);
  dialog.setObjectName(QStringLiteral("VeltoConfirmDialog"));
  dialog.setWindowTitle(options.windowTitle);
  dialog.setModal(true);
  dialog.setMinimumWidth(420);
  setPaletteRecursively(&dialog, palette.toQPalette());
  // A style sheet set on the dialog also covers the children added below.
  dialog.setStyleSheet(palette.applicationStyleSheet());

  auto* layout = new QVBoxLayout(&dialog);
  layout->setContentsMargins(18, 18, 18, 16);
  layout->setSpacing(12);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(0, 0, 0, 0);
  header->setSpacing(12);
  auto* icon = new QLabel(QStringLiteral("!"));
  icon->setObjectName(QStringLiteral("VeltoConfirmDialogIcon"));
  icon->setAlignment(Qt::AlignCenter);
  icon->setAccessibleName(QCoreApplication::translate("ConfirmDialog", "Warning"));
  header->addWidget(icon, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setContentsMargins(0, 0, 0, 0);
  texts->setSpacing(8);
  texts->addWidget(wrappedLabel(options.title, "VeltoConfirmDialogTitle"));
  texts->addWidget(wrappedLabel(options.message, "VeltoConfirmDialogMessage"));
  if (!isBlank(options.detail)) {
    QLabel* detail = wrappedLabel(options.detail, "VeltoConfirmDialogDetail");
    markMuted(detail);
    texts->addWidget(detail);
  }
  header->addLayout(texts, 1);
  layout->addLayout(header, 0);

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(0, 4, 0, 0);
  buttons->setSpacing(8);
  buttons->addStretch();
  QPushButton* accept =
      answerButton(options.acceptText, "VeltoConfirmDialogAccept", options.acceptAccessibleName);
  // Push buttons in a dialog start with autoDefault on, and keyboard focus would then make this
  // the button that Enter presses.
  accept->setAutoDefault(false);
  accept->setProperty("veltoDestructive", options.destructive);
  buttons->addWidget(accept);
  // QDialog::accept ends with 1 and QDialog::reject with 0, so kConfirmAccepted and
  // kConfirmRejected have to keep these values.
  QObject::connect(accept, &QPushButton::clicked, &dialog, &QDialog::accept);
  if (!isBlank(options.alternateText)) {
    QPushButton* alternate = answerButton(options.alternateText, "VeltoConfirmDialogAlternate",
                                          options.alternateAccessibleName);
    alternate->setAutoDefault(false);
    buttons->addWidget(alternate);
    // QDialog has no slot for a third answer, so done closes it with kConfirmAlternate, which is
    // 2.
    QObject::connect(alternate, &QPushButton::clicked, &dialog,
                     [&dialog] { dialog.done(kConfirmAlternate); });
  }
  QPushButton* reject =
      answerButton(options.rejectText, "VeltoConfirmDialogReject", options.rejectAccessibleName);
  reject->setDefault(true);
  buttons->addWidget(reject);
  QObject::connect(reject, &QPushButton::clicked, &dialog, &QDialog::reject);
  layout->addLayout(buttons, 0);

  const int result = dialog.exec();
  // A result other than the two positive answers counts as a rejection.
  return result == kConfirmAccepted || result == kConfirmAlternate ? result : kConfirmRejected;
}

}  // namespace velto::gui
