// The GUI's one list of countries: two-letter codes in lower case with English names, the rule
// that turns any text into a country code, and the lookups and labels built on them. The table
// is constant data, built into entries once per process and then only read.
#pragma once

#include <QList>
#include <QString>

namespace velto::gui {

struct CountryEntry {
  QString code;  // two lower-case ASCII letters; empty for no country
  QString name;  // English, through the translation context "Countries"
  bool operator==(const CountryEntry&) const = default;
};

// Trimmed and lower-cased when that is exactly two letters a to z; otherwise empty.
QString normalizeCountryCode(const QString& text);
// The built table, sorted by code; every call shares the same data.
QList<CountryEntry> countryList();
// The entry of the normalised code, or an empty entry.
CountryEntry findCountry(const QString& text);
// "US - United States".
QString countryLabel(const CountryEntry& entry);
// The label of a known country, else the upper-case code, else the text trimmed.
QString countryLabelForCode(const QString& text);
QList<CountryEntry> buildCountryList();
bool countryLessThan(const CountryEntry& a, const CountryEntry& b);

}  // namespace velto::gui
