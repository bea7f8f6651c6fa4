// The configuration text editor: what goes in comes back out, carriage returns and the other
// characters a text document would break on included, and pastes over the limit are refused.
#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QRandomGenerator>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>

#include <gtest/gtest.h>

#include "gui/profiles/profile_text_edit.h"
#include "support/gui/qstring_printer.h"

namespace velto::gui {
namespace {

// Drives ProfileTextEdit through its ways in (direct insertion, clipboard paste, key presses and
// input method commits) and compares what wholeText, plainTextRange and copy give back.
// insertPreservingSeparators keeps the text exactly, while paste and commits turn a CR LF pair
// into one line feed. The paragraph count is checked beside the text, because a separator that
// reads back right could still have split a paragraph. The paste and copy tests share the
// application's clipboard, so each fills it before relying on it.
int paragraphs(const ProfileTextEdit& edit) { return edit.document()->blockCount(); }

TEST(ProfileTextEdit, RandomTextsComeBackWhole) {
  // QTextDocument itself uses U+2029 between blocks and U+FDD0 and U+FDD1 as frame marks, so these
  // are the characters most easily lost or turned into line breaks.
  const QStringList pieces = {"a", "\n", "\r", "\r\n", QString(QChar(0x2028)),
                              QString(QChar(0x2029)), QString(QChar(0xFDD0)),
                              QString(QChar(0xFDD1))};
  // A fixed seed gives the same 400 texts on each run, so a failing round can be repeated.
  QRandomGenerator random(107);
  for (int round = 0; round < 400; ++round) {
    QString text;
    const int length = int(random.bounded(24));
    for (int i = 0; i < length; ++i) text += pieces[int(random.bounded(pieces.size()))];
    SCOPED_TRACE(text.toUtf8().toPercentEncoding().toStdString());
    ProfileTextEdit edit;
    edit.insertPreservingSeparators(text);
    // characterCount includes the document's closing paragraph separator, which is not part of the
    // text.
    EXPECT_EQ(edit.plainTextRange(0, edit.document()->characterCount() - 1), text);
    EXPECT_EQ(edit.wholeText(), text);
    // Only line feeds start paragraphs.
    EXPECT_EQ(paragraphs(edit), text.count(u'\n') + 1);
    // Inserted again in the middle, around a selection, it still reads back whole.
    QTextCursor cursor = edit.textCursor();
    cursor.setPosition(0);
    edit.setTextCursor(cursor);
    edit.insertPreservingSeparators("x");
    EXPECT_EQ(edit.wholeText(), "x" + text);
  }
}

TEST(ProfileTextEdit, EmptyAndTwoLines) {
  ProfileTextEdit edit;
  EXPECT_EQ(edit.wholeText(), "");
  edit.insertPreservingSeparators("a\nb");
  EXPECT_EQ(edit.wholeText(), "a\nb");
  EXPECT_EQ(paragraphs(edit), 2);
  // A range inside the text reads only its part.
  EXPECT_EQ(edit.plainTextRange(1, 3), "\nb");
  EXPECT_EQ(edit.plainTextRange(0, 1), "a");
}

TEST(ProfileTextEdit, PasteTurnsPairsIntoLineFeedsAndKeepsLoneCarriageReturns) {
  ProfileTextEdit edit;
  QGuiApplication::clipboard()->setText("a\r\nb\rc");
  edit.paste();
  EXPECT_EQ(edit.wholeText(), "a\nb\rc");
  EXPECT_EQ(paragraphs(edit), 2);
}

TEST(ProfileTextEdit, OversizedPastesAreRefused) {
  struct Row {
    const char* name;
    QString before;
    int selectFrom;
    int selectTo;
    QString paste;
    bool refused;
  };
  const QString full(1048576, u'a');
  // The limit applies to the UTF-8 bytes of the result: the last two rows give 1,048,576 - 10 +
  // 10, which fits, and 1,048,576 - 10 + 11, one too many.
  const std::vector<Row> rows = {
      {"600,000 two-byte characters (1,200,000 bytes)", "", 0, 0, QString(600000, QChar(0xe9)),
       true},
      {"1,048,577 ASCII characters", "", 0, 0, QString(1048577, u'b'), true},
      {"exactly the limit", "", 0, 0, QString(1048576, u'b'), false},
      {"one more byte than a full editor holds", full, 0, 0, "b", true},
      {"over a selection that is counted as removed", full, 10, 20, QString(10, u'b'), false},
      {"one byte more than the selection frees", full, 10, 20, QString(11, u'b'), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProfileTextEdit edit;
    int oversize = 0;
    edit.setOversizeHandler([&oversize] { ++oversize; });
    edit.insertPreservingSeparators(row.before);
    QTextCursor cursor = edit.textCursor();
    cursor.setPosition(row.selectFrom);
    // With equal positions this selects nothing and the paste goes in at 0.
    cursor.setPosition(row.selectTo, QTextCursor::KeepAnchor);
    edit.setTextCursor(cursor);
    QGuiApplication::clipboard()->setText(row.paste);
    edit.paste();
    EXPECT_EQ(oversize, row.refused ? 1 : 0);
    const QString after = edit.wholeText();
    if (row.refused) {
      // A refused paste must not remove the selection either: the last row still has all 1,048,576
      // characters.
      EXPECT_EQ(after.size(), row.before.size());
    } else {
      EXPECT_EQ(after.size(), row.before.size() - (row.selectTo - row.selectFrom) +
                                  row.paste.size());
    }
  }
}

TEST(ProfileTextEdit, CopyGivesBackTheStoredCarriageReturn) {
  ProfileTextEdit edit;
  edit.insertPreservingSeparators("k = 1\rv = 2\nend");
  QTextCursor cursor = edit.textCursor();
  // Positions 2 to 9 run from the first equals sign to the second, with the carriage return at 5
  // between them.
  cursor.setPosition(2);
  cursor.setPosition(9, QTextCursor::KeepAnchor);
  edit.setTextCursor(cursor);
  edit.copy();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "= 1\rv =");
  edit.selectAll();
  edit.copy();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "k = 1\rv = 2\nend");
}

TEST(ProfileTextEdit, ShiftEnterStartsAParagraph) {
  ProfileTextEdit edit;
  edit.insertPreservingSeparators("ab");
  QTextCursor cursor = edit.textCursor();
  cursor.setPosition(1);
  edit.setTextCursor(cursor);
  // A plain QTextEdit puts U+2028 here, which would stay within the paragraph; this editor must
  // give a line feed.
  QTest::keyClick(&edit, Qt::Key_Return, Qt::ShiftModifier);
  EXPECT_EQ(edit.wholeText(), "a\nb");
  EXPECT_EQ(paragraphs(edit), 2);
  // Typing after a stored carriage return types plain text.
  edit.clear();
  edit.insertPreservingSeparators("x\r");
  QTest::keyClicks(&edit, "y");
  EXPECT_EQ(edit.wholeText(), "x\ry");
}

TEST(ProfileTextEdit, InputMethodCommitsReadBackAsCommitted) {
  struct Row {
    QString commit;
    QString read;
  };
  const std::vector<Row> rows = {
      {"p\rq", "p\rq"},
      {"p\r\nq", "p\nq"},
      {QString("p") + QChar(0x2029) + "q", QString("p") + QChar(0x2029) + "q"},
      {QString("p") + QChar(0xFDD0) + "q", QString("p") + QChar(0xFDD0) + "q"},
      {QString("p") + QChar(0x2028) + "q", QString("p") + QChar(0x2028) + "q"},
      {"plain", "plain"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.commit.toUtf8().toPercentEncoding().toStdString());
    ProfileTextEdit edit;
    // The brackets show that the commit lands at the cursor and leaves the text on both sides
    // alone.
    edit.insertPreservingSeparators("<>");
    QTextCursor cursor = edit.textCursor();
    cursor.setPosition(1);
    edit.setTextCursor(cursor);
    QInputMethodEvent event(QString(), {});
    event.setCommitString(row.commit);
    QCoreApplication::sendEvent(&edit, &event);
    EXPECT_EQ(edit.wholeText(), "<" + row.read + ">");
    EXPECT_EQ(paragraphs(edit), row.read.count(u'\n') + 1);
  }
}

}  // namespace
}  // namespace velto::gui
