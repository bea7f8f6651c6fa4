// The "Configuration Examples" dialog of the profile editor: a Veltosocks v36 profile and a
// WireGuard configuration on two tabs, the optional Veltosocks parameters in a section that
// opens, and a Copy button. An example never reaches the editor by itself; the user copies it.
// The examples are the resources ":/profiles/veltosocks-v36.json", ":/profiles/wireguard.conf"
// and ":/profiles/veltosocks-v36-options.json". GUI thread only.
#pragma once

#include <QPlainTextEdit>
#include <QString>

class QDialog;

namespace velto::gui {

struct ThemePalette;

// An example's read-only text, as high as its content for a width (so that the dialog is only
// as high as it needs and the text scrolls when the screen is lower).
class ProfileExampleText : public QPlainTextEdit {
 public:
  explicit ProfileExampleText(QWidget* parent = nullptr);

  QSize sizeHint() const override;
  // Lays every block out at the width, stores the content height, makes it the maximum height.
  void fitHeightToWidth(int width);
  int contentHeight() const { return contentHeight_; }

 private:
  int contentHeight_ = 0;
};

ProfileExampleText* createExampleText(QWidget* parent);
// Reads the resource as UTF-8 into the widget; a resource that cannot be opened leaves it empty.
void loadExampleText(QPlainTextEdit* text, const QString& resourcePath);

// Builds, themes and opens the dialog window-modal without blocking; it starts on the WireGuard
// tab for the protocol "wireguard" and on the Veltosocks tab otherwise. The dialog is deleted
// when closed; the pointer is handed back for the caller's and the tests' use.
QDialog* showConfigurationExamples(QWidget* parent, const QString& protocol,
                                   const ThemePalette& palette);

}  // namespace velto::gui
