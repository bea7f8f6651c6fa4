#include "gui/profiles/profile_text_edit.h"

#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include "gui/profiles/profile_file.h"

namespace velto::gui {
namespace {

constexpr char16_t kLineSeparator = 0x2028;

// The characters a text document would read as a paragraph or frame break.
bool isStoredSeparator(QChar c) {
  const char16_t u = c.unicode();
  return u == u'\r' || u == 0x2029 || u == 0xFDD0 || u == 0xFDD1;
}

}  // namespace

ProfileTextEdit::ProfileTextEdit(QWidget* parent) : QPlainTextEdit(parent) {}

void ProfileTextEdit::insertPreservingSeparators(const QString& text) {
  QTextCursor cursor = textCursor();
  QTextCharFormat base = cursor.charFormat();
  base.clearProperty(kSeparatorCodeProperty);
  cursor.beginEditBlock();
  const qsizetype n = text.size();
  qsizetype i = 0;
  while (i < n) {
    qsizetype j = i;
    if (isStoredSeparator(text[i])) {
      // A run of one repeated separator keeps one format; another separator starts a new run.
      while (j < n && text[j] == text[i]) ++j;
      QTextCharFormat stored = base;
      stored.setProperty(kSeparatorCodeProperty, int(text[i].unicode()));
      cursor.insertText(QString(j - i, QChar(kLineSeparator)), stored);
    } else {
      while (j < n && !isStoredSeparator(text[j])) ++j;
      cursor.insertText(text.mid(i, j - i), base);
    }
    i = j;
  }
  cursor.endEditBlock();
  setTextCursor(cursor);
  setCurrentCharFormat(base);
  ensureCursorVisible();
}

QString ProfileTextEdit::plainTextRange(int from, int to) const {
  QString out;
  const QTextDocument* doc = document();
  for (QTextBlock block = doc->findBlock(from); block.isValid() && block.position() < to;
       block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (!fragment.isValid()) continue;
      const int start = qMax(fragment.position(), from);
      const int end = qMin(fragment.position() + fragment.length(), to);
      if (start >= end) continue;
      QString part = fragment.text().mid(start - fragment.position(), end - start);
      const QVariant code = fragment.charFormat().property(kSeparatorCodeProperty);
      if (code.isValid()) part.replace(QChar(kLineSeparator), QChar(char16_t(code.toInt())));
      out += part;
    }
    const int blockEnd = block.position() + block.length() - 1;
    if (blockEnd >= from && blockEnd < to) out += u'\n';
  }
  return out;
}

QString ProfileTextEdit::wholeText() const {
  return plainTextRange(0, document()->characterCount() - 1);
}

int ProfileTextEdit::preferredHeight() const { return 14 * fontMetrics().lineSpacing() + 24; }

QSize ProfileTextEdit::sizeHint() const {
  QSize hint = QPlainTextEdit::sizeHint();
  hint.setHeight(qMax(hint.height(), preferredHeight()));
  return hint;
}

int ProfileTextEdit::heightForWidth(int) const { return preferredHeight(); }

void ProfileTextEdit::keyPressEvent(QKeyEvent* event) {
  // The base editor would insert a U+2028 here; a configuration wants a real line break.
  if (event->matches(QKeySequence::InsertLineSeparator)) {
    insertPreservingSeparators(QStringLiteral("\n"));
    event->accept();
    return;
  }
  QPlainTextEdit::keyPressEvent(event);
}

void ProfileTextEdit::inputMethodEvent(QInputMethodEvent* event) {
  const QString commit = event->commitString();
  QString changed = commit;
  changed.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  struct Mark {
    qsizetype index;
    int code;
  };
  QList<Mark> marks;
  for (qsizetype i = 0; i < changed.size(); ++i) {
    if (isStoredSeparator(changed[i]) || changed[i].unicode() == kLineSeparator) {
      marks.append({i, int(changed[i].unicode())});
      changed[i] = QChar(kLineSeparator);
    }
  }
  if (marks.isEmpty() && changed == commit) {
    QPlainTextEdit::inputMethodEvent(event);
    return;
  }
  const int selectionStart = textCursor().selectionStart();
  QInputMethodEvent copy(event->preeditString(), event->attributes());
  copy.setCommitString(changed, event->replacementStart(), event->replacementLength());
  QTextCursor block = textCursor();
  block.beginEditBlock();
  QPlainTextEdit::inputMethodEvent(&copy);
  if (copy.isAccepted()) {
    QTextDocument* doc = document();
    for (const Mark& mark : marks) {
      const qsizetype pos = event->replacementStart() + selectionStart + mark.index;
      if (pos < 0 || pos >= doc->characterCount() - 1) continue;
      if (doc->characterAt(int(pos)).unicode() != kLineSeparator) continue;
      QTextCursor at(doc);
      at.setPosition(int(pos));
      at.setPosition(int(pos) + 1, QTextCursor::KeepAnchor);
      QTextCharFormat code;
      code.setProperty(kSeparatorCodeProperty, mark.code);
      at.mergeCharFormat(code);
    }
  }
  block.endEditBlock();
  event->setAccepted(copy.isAccepted());
}

QMimeData* ProfileTextEdit::createMimeDataFromSelection() const {
  const QTextCursor cursor = textCursor();
  auto* data = new QMimeData;
  data->setText(plainTextRange(cursor.selectionStart(), cursor.selectionEnd()));
  return data;
}

void ProfileTextEdit::insertFromMimeData(const QMimeData* source) {
  if (!source || !source->hasText()) return;
  QString text = source->text();
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  const QTextCursor cursor = textCursor();
  const qsizetype after = utf8Size(wholeText()) -
                          utf8Size(plainTextRange(cursor.selectionStart(), cursor.selectionEnd())) +
                          utf8Size(text);
  if (text.size() > kProfileContentLimit || after > kProfileContentLimit) {
    if (oversize_) oversize_();
    return;
  }
  insertPreservingSeparators(text);
}

}  // namespace velto::gui
