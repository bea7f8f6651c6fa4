// The plain-text editor of a profile's configuration text. A configuration file can hold bare
// carriage returns (and other characters a text document would turn into paragraph breaks); the
// editor keeps them, so that the text read back is the text put in, and it refuses pastes that
// would take the text over the profile's 1 MiB limit.
//
// Each carriage return, U+2029, U+FDD0 and U+FDD1 it is given is stored as a U+2028 whose
// character format carries the replaced character's code in kSeparatorCodeProperty; line feeds
// are ordinary paragraph breaks, and a U+2028 without that property stands for itself. Every
// read of the text goes through plainTextRange. GUI thread only.
#pragma once

#include <QPlainTextEdit>
#include <QString>

#include <functional>

namespace velto::gui {

class ProfileTextEdit : public QPlainTextEdit {
 public:
  static constexpr int kSeparatorCodeProperty = 0x100000;  // QTextFormat::UserProperty

  explicit ProfileTextEdit(QWidget* parent = nullptr);

  // Inserts at the cursor, replacing a selection, under the line-ending model above.
  void insertPreservingSeparators(const QString& text);
  // The text of document positions [from, to), stored characters given back.
  QString plainTextRange(int from, int to) const;
  // plainTextRange(0, characterCount() - 1).
  QString wholeText() const;
  // Called when a paste is refused for its size.
  void setOversizeHandler(std::function<void()> handler) { oversize_ = std::move(handler); }

  QSize sizeHint() const override;
  int heightForWidth(int width) const override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
  QMimeData* createMimeDataFromSelection() const override;
  void insertFromMimeData(const QMimeData* source) override;

 private:
  int preferredHeight() const;

  std::function<void()> oversize_;
};

}  // namespace velto::gui
