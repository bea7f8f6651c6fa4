// The strict read of a picked profile file, over a folder of fixtures.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "gui/profiles/profile_file.h"
#include "support/gui/qstring_printer.h"

namespace velto::gui {
namespace {

// Writes byte-exact fixtures into a temporary folder and runs readProfileFile over a table of
// paths, expecting either decoded text with an empty error or one of the three messages here with
// empty text. The messages are compared whole, so a change of wording in the reader fails the
// table. A second test checks the size helpers on strings already in memory, where characters must
// be counted as their UTF-8 bytes.
const QString kUnreadable = "Could not read the selected file.";
const QString kTooLarge = "Profile content must not exceed 1 MiB.";
const QString kNotUtf8 = "Profile content must be UTF-8 text.";

void writeFixture(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  ASSERT_EQ(file.write(bytes), bytes.size());
}

TEST(ProfileFile, ReadTable) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const auto at = [&dir](const char* name) { return dir.filePath(name); };
  writeFixture(at("exact.conf"), QByteArray(1048576, 'a'));
  writeFixture(at("over.conf"), QByteArray(1048577, 'a'));
  // The limit counts the file's bytes: a byte-order mark on a file of the limit still fits.
  writeFixture(at("bom.json"), QByteArray("\xEF\xBB\xBF{\"a\": 1}\n"));
  // The length is given because the data holds zero bytes; without it QByteArray would stop at the
  // first one.
  writeFixture(at("utf16.conf"), QByteArray("\xFF\xFE[\0I\0]\0\n\0", 10));
  // Every byte here is below 0x80, so the zero bytes alone must cause the refusal.
  writeFixture(at("utf16-nobom.conf"), QByteArray("[\0I\0]\0", 6));
  writeFixture(at("latin1.conf"), QByteArray("Name = caf\xE9\n"));
  writeFixture(at("nul.conf"), QByteArray("a\0b", 3));
  writeFixture(at("cut.conf"), QByteArray("Name = caf\xC3"));
  writeFixture(at("latin1-end.conf"), QByteArray("caf\xE9"));
  writeFixture(at("cr.conf"), QByteArray("[Interface]\rMTU = 1420\r"));
  writeFixture(at("crlf.conf"), QByteArray("[Interface]\r\nMTU = 1420\r\n"));
  writeFixture(at("utf8.conf"), QByteArray("# \xC3\xA9t\xC3\xA9 \xE2\x9C\x93\n"));
  writeFixture(at("empty.conf"), QByteArray());
  writeFixture(at("vpn.conf"), QByteArray("[Interface]\n"));
  ASSERT_EQ(QDir(dir.path()).mkdir("folder.conf"), true);
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so a reader that
  // did not turn it away would hang the test.
  ASSERT_EQ(::mkfifo(at("fifo.conf").toLocal8Bit().constData(), 0600), 0);
  ASSERT_EQ(::symlink(at("missing.conf").toLocal8Bit().constData(),
                      at("dangling.conf").toLocal8Bit().constData()),
            0);
  ASSERT_EQ(::symlink(at("vpn.conf").toLocal8Bit().constData(),
                      at("link.conf").toLocal8Bit().constData()),
            0);

  struct Row {
    QString path;
    QString error;
    QString text;  // checked when there is no error and it is not empty
    // Counts UTF-16 units after decoding, not file bytes: utf8.conf has 12 bytes but 8 units, and
    // bom.json has 12 bytes but 9 units once its mark is dropped.
    qsizetype size;
  };
  const std::vector<Row> rows = {
      {at("exact.conf"), "", "", 1048576},
      {at("over.conf"), kTooLarge, "", 0},
      {at("bom.json"), "", "{\"a\": 1}\n", 9},
      {at("utf16.conf"), kNotUtf8, "", 0},
      {at("utf16-nobom.conf"), kNotUtf8, "", 0},
      {at("latin1.conf"), kNotUtf8, "", 0},
      {at("nul.conf"), kNotUtf8, "", 0},
      {at("cut.conf"), kNotUtf8, "", 0},
      {at("latin1-end.conf"), kNotUtf8, "", 0},
      {at("cr.conf"), "", "[Interface]\rMTU = 1420\r", 23},
      {at("crlf.conf"), "", "[Interface]\r\nMTU = 1420\r\n", 25},
      {at("utf8.conf"), "", QString::fromUtf8("# \xC3\xA9t\xC3\xA9 \xE2\x9C\x93\n"), 8},
      {at("empty.conf"), "", "", 0},
      {at("link.conf"), "", "[Interface]\n", 12},
      {at("folder.conf"), kUnreadable, "", 0},
      {at("fifo.conf"), kUnreadable, "", 0},
      {"/dev/null", kUnreadable, "", 0},
      {at("dangling.conf"), kUnreadable, "", 0},
      {at("missing.conf"), kUnreadable, "", 0},
      {"", kUnreadable, "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path.toStdString());
    const ProfileFileText read = readProfileFile(row.path);
    EXPECT_EQ(read.error, row.error);
    if (!row.error.isEmpty()) {
      EXPECT_TRUE(read.text.isEmpty());
      continue;
    }
    EXPECT_EQ(read.text.size(), row.size);
    // exact.conf and empty.conf leave the text column blank, so for them the size is the whole
    // check.
    if (!row.text.isEmpty()) EXPECT_EQ(read.text, row.text);
  }
}

TEST(ProfileFile, ContentLimitCountsUtf8Bytes) {
  // The last character is a surrogate pair in the QString and must count as one 4-byte sequence.
  EXPECT_EQ(utf8Size(u"a\u00e9\u20ac\U0001F600"), 1 + 2 + 3 + 4);
  EXPECT_FALSE(exceedsProfileContentLimit(QString(1048576, u'a')));
  EXPECT_TRUE(exceedsProfileContentLimit(QString(1048577, u'a')));
  // Two bytes each: 524,288 characters make exactly 1,048,576 bytes and fit, one more makes
  // 1,048,578.
  EXPECT_FALSE(exceedsProfileContentLimit(QString(524288, QChar(0xe9))));
  EXPECT_TRUE(exceedsProfileContentLimit(QString(524289, QChar(0xe9))));
}

}  // namespace
}  // namespace velto::gui
