// The country table against Debian's ISO 3166-1 list, its fixed rows and the code rule.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <gtest/gtest.h>

#include "support/gui/qstring_printer.h"

#include "gui/catalog/countries.h"

namespace velto::gui {
namespace {

// The expected set is derived from the installed list, 249 codes less 16, which leaves the 233
// rows of the table.
TEST(CountryTable, CodesAreTheStandardsListWithoutTheSixteenLeftOut) {
  QFile file(QStringLiteral("/usr/share/iso-codes/json/iso_3166-1.json"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "iso-codes is installed by scripts/install-deps";
  const QJsonArray standard = QJsonDocument::fromJson(file.readAll())["3166-1"].toArray();
  QSet<QString> expected;
  for (const QJsonValue& entry : standard) {
    // The standard writes its codes in capitals and the table in small letters, so they are folded
    // before the comparison.
    expected.insert(entry.toObject()["alpha_2"].toString().toLower());
  }
  // A file that does not parse yields an empty array and stops here with size 0, before the
  // removals below can mislead.
  ASSERT_EQ(expected.size(), 249);
  for (const char* left : {"bl", "bq", "bv", "cw", "cx", "eh", "gg", "gs", "hm", "mf", "pn", "sh",
                           "sj", "ss", "sx", "tf"}) {
    // remove() returns true only if the code was present, so a misspelt or repeated entry in the
    // list above fails by name.
    ASSERT_TRUE(expected.remove(QString::fromLatin1(left))) << left;
  }
  const QList<CountryEntry> table = countryList();
  ASSERT_EQ(table.size(), 233);
  QSet<QString> codes;
  for (qsizetype i = 0; i < table.size(); ++i) {
    codes.insert(table[i].code);
    // Strictly ascending codes prove both the order and the absence of duplicates, which the set
    // comparison below could not notice. The first row has no predecessor to compare with.
    if (i > 0) EXPECT_LT(table[i - 1].code, table[i].code);
  }
  EXPECT_EQ(codes, expected);
}

TEST(CountryTable, NamesThatDifferFromTheStandardAndTheEnds) {
  const std::pair<const char*, const char*> rows[] = {
      {"ax", "Land Islands"},
      {"ci", "Cote D'Ivoire"},
      {"hk", "Hong Kong (China)"},
      {"kp", "Korea, Democratic People'S Republic of"},
      {"la", "Lao People'S Democratic Republic"},
      {"mk", "Macedonia, the Former Yugoslav Republic of"},
      {"mo", "Macao (China)"},
      {"re", "Reunion"},
      {"tw", "Taiwan (China)"},
  };
  for (const auto& [code, name] : rows) {
    // Names are compared character for character, capitals included; the code is printed to
    // identify a failing row.
    EXPECT_EQ(findCountry(QString::fromLatin1(code)).name, QString::fromLatin1(name)) << code;
  }
  const QList<CountryEntry> table = countryList();
  // Indexes 230 to 232 are the last three of the 233 rows.
  const QList<CountryEntry> ends{table[0], table[1], table[2], table[230], table[231], table[232]};
  const QList<CountryEntry> expected{{"ad", "Andorra"},     {"ae", "United Arab Emirates"},
                                     {"af", "Afghanistan"}, {"za", "South Africa"},
                                     {"zm", "Zambia"},      {"zw", "Zimbabwe"}};
  EXPECT_EQ(ends, expected);
  // Built once: a second call shares the first one's data block.
  EXPECT_TRUE(countryList().isSharedWith(table));
}

TEST(CountryTable, CodesLookupsAndLabels) {
  // Text is trimmed and lower-cased first, and then has to be exactly two letters from a to z.
  // Anything else gives an empty code.
  const std::pair<QString, QString> codes[] = {
      {" US ", "us"},
      {"USA", ""},
      {"u1", ""},
      {"u", ""},
      {"", ""},
      {QString::fromUtf8("\u00c9S"), ""},  // lower-cased to an accented letter, outside a to z
  };
  for (const auto& [text, code] : codes)
    EXPECT_EQ(normalizeCountryCode(text), code) << text.toStdString();

  EXPECT_EQ(findCountry("GB"), (CountryEntry{"gb", "United Kingdom"}));
  // "uk" has the right form but is not a row, and "bl" is one of the sixteen left out; both give a
  // default entry, not an error.
  EXPECT_EQ(findCountry("uk"), CountryEntry{});
  EXPECT_EQ(findCountry("bl"), CountryEntry{});
  EXPECT_EQ(countryLabel(findCountry("ax")), "AX - Land Islands");
  // The label falls back in steps: a known code gets its name, a well-formed unknown one is shown
  // in capitals, and other text is only trimmed.
  EXPECT_EQ(countryLabelForCode("de"), "DE - Germany");
  EXPECT_EQ(countryLabelForCode("xx"), "XX");
  EXPECT_EQ(countryLabelForCode(" Germany "), "Germany");
  EXPECT_EQ(countryLabelForCode("   "), "");
}

}  // namespace
}  // namespace velto::gui
