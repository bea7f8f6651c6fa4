/*
 * Maps two-letter country codes to translated names and formats them as labels. A constant table
 * holds the codes and their English source names; on first use it is translated and sorted into a
 * list that is then kept for the life of the process. Lookups first pass the text through
 * normalizeCountryCode, so case and surrounding blanks do not matter, and then search that list.
 * Failure is signalled by empty values, not by exceptions or error codes, and countryLabelForCode
 * builds its fallbacks on that.
 */
#include "gui/catalog/countries.h"

#include <QCoreApplication>

#include <algorithm>

namespace velto::gui {
namespace {

// Holds plain pointers to string literals, which lets the table be a compile-time constant and
// needs no cleanup. The pointers stay valid for the whole run. Conversion to QString is left to
// buildCountryList.
struct CountryRow {
  // Must be two lower-case ASCII letters. findCountry compares it for equality with a normalized
  // code, so a row written as "US" would never be found.
  const char* code;
  // The English source text, not yet translated. QT_TRANSLATE_NOOP merely marks the literal for
  // the translation tools and leaves it unchanged at run time; the real lookup happens in
  // buildCountryList and has to use the same "Countries" context.
  const char* name;
};

// The names are also the translation sources; the shipped catalogues keep them English.
constexpr CountryRow kCountryRows[] = {
    {"ad", QT_TRANSLATE_NOOP("Countries", "Andorra")},
    {"ae", QT_TRANSLATE_NOOP("Countries", "United Arab Emirates")},
    {"af", QT_TRANSLATE_NOOP("Countries", "Afghanistan")},
    {"ag", QT_TRANSLATE_NOOP("Countries", "Antigua and Barbuda")},
    {"ai", QT_TRANSLATE_NOOP("Countries", "Anguilla")},
    {"al", QT_TRANSLATE_NOOP("Countries", "Albania")},
    {"am", QT_TRANSLATE_NOOP("Countries", "Armenia")},
    {"ao", QT_TRANSLATE_NOOP("Countries", "Angola")},
    {"aq", QT_TRANSLATE_NOOP("Countries", "Antarctica")},
    {"ar", QT_TRANSLATE_NOOP("Countries", "Argentina")},
    {"as", QT_TRANSLATE_NOOP("Countries", "American Samoa")},
    {"at", QT_TRANSLATE_NOOP("Countries", "Austria")},
    {"au", QT_TRANSLATE_NOOP("Countries", "Australia")},
    {"aw", QT_TRANSLATE_NOOP("Countries", "Aruba")},
    {"ax", QT_TRANSLATE_NOOP("Countries", "Land Islands")},
    {"az", QT_TRANSLATE_NOOP("Countries", "Azerbaijan")},
    {"ba", QT_TRANSLATE_NOOP("Countries", "Bosnia and Herzegovina")},
    {"bb", QT_TRANSLATE_NOOP("Countries", "Barbados")},
    {"bd", QT_TRANSLATE_NOOP("Countries", "Bangladesh")},
    {"be", QT_TRANSLATE_NOOP("Countries", "Belgium")},
    {"bf", QT_TRANSLATE_NOOP("Countries", "Burkina Faso")},
    {"bg", QT_TRANSLATE_NOOP("Countries", "Bulgaria")},
    {"bh", QT_TRANSLATE_NOOP("Countries", "Bahrain")},
    {"bi", QT_TRANSLATE_NOOP("Countries", "Burundi")},
    {"bj", QT_TRANSLATE_NOOP("Countries", "Benin")},
    {"bm", QT_TRANSLATE_NOOP("Countries", "Bermuda")},
    {"bn", QT_TRANSLATE_NOOP("Countries", "Brunei Darussalam")},
    {"bo", QT_TRANSLATE_NOOP("Countries", "Bolivia")},
    {"br", QT_TRANSLATE_NOOP("Countries", "Brazil")},
    {"bs", QT_TRANSLATE_NOOP("Countries", "Bahamas")},
    {"bt", QT_TRANSLATE_NOOP("Countries", "Bhutan")},
    {"bw", QT_TRANSLATE_NOOP("Countries", "Botswana")},
    {"by", QT_TRANSLATE_NOOP("Countries", "Belarus")},
    {"bz", QT_TRANSLATE_NOOP("Countries", "Belize")},
    {"ca", QT_TRANSLATE_NOOP("Countries", "Canada")},
    {"cc", QT_TRANSLATE_NOOP("Countries", "Cocos (Keeling) Islands")},
    {"cd", QT_TRANSLATE_NOOP("Countries", "Congo, the Democratic Republic of the")},
    {"cf", QT_TRANSLATE_NOOP("Countries", "Central African Republic")},
    {"cg", QT_TRANSLATE_NOOP("Countries", "Congo")},
    {"ch", QT_TRANSLATE_NOOP("Countries", "Switzerland")},
    {"ci", QT_TRANSLATE_NOOP("Countries", "Cote D'Ivoire")},
    {"ck", QT_TRANSLATE_NOOP("Countries", "Cook Islands")},
    {"cl", QT_TRANSLATE_NOOP("Countries", "Chile")},
    {"cm", QT_TRANSLATE_NOOP("Countries", "Cameroon")},
    {"cn", QT_TRANSLATE_NOOP("Countries", "China")},
    {"co", QT_TRANSLATE_NOOP("Countries", "Colombia")},
    {"cr", QT_TRANSLATE_NOOP("Countries", "Costa Rica")},
    {"cu", QT_TRANSLATE_NOOP("Countries", "Cuba")},
    {"cv", QT_TRANSLATE_NOOP("Countries", "Cape Verde")},
    {"cy", QT_TRANSLATE_NOOP("Countries", "Cyprus")},
    {"cz", QT_TRANSLATE_NOOP("Countries", "Czech Republic")},
    {"de", QT_TRANSLATE_NOOP("Countries", "Germany")},
    {"dj", QT_TRANSLATE_NOOP("Countries", "Djibouti")},
    {"dk", QT_TRANSLATE_NOOP("Countries", "Denmark")},
    {"dm", QT_TRANSLATE_NOOP("Countries", "Dominica")},
    {"do", QT_TRANSLATE_NOOP("Countries", "Dominican Republic")},
    {"dz", QT_TRANSLATE_NOOP("Countries", "Algeria")},
    {"ec", QT_TRANSLATE_NOOP("Countries", "Ecuador")},
    {"ee", QT_TRANSLATE_NOOP("Countries", "Estonia")},
    {"eg", QT_TRANSLATE_NOOP("Countries", "Egypt")},
    {"er", QT_TRANSLATE_NOOP("Countries", "Eritrea")},
    {"es", QT_TRANSLATE_NOOP("Countries", "Spain")},
    {"et", QT_TRANSLATE_NOOP("Countries", "Ethiopia")},
    {"fi", QT_TRANSLATE_NOOP("Countries", "Finland")},
    {"fj", QT_TRANSLATE_NOOP("Countries", "Fiji")},
    {"fk", QT_TRANSLATE_NOOP("Countries", "Falkland Islands (Malvinas)")},
    {"fm", QT_TRANSLATE_NOOP("Countries", "Micronesia, Federated States of")},
    {"fo", QT_TRANSLATE_NOOP("Countries", "Faroe Islands")},
    {"fr", QT_TRANSLATE_NOOP("Countries", "France")},
    {"ga", QT_TRANSLATE_NOOP("Countries", "Gabon")},
    {"gb", QT_TRANSLATE_NOOP("Countries", "United Kingdom")},
    {"gd", QT_TRANSLATE_NOOP("Countries", "Grenada")},
    {"ge", QT_TRANSLATE_NOOP("Countries", "Georgia")},
    {"gf", QT_TRANSLATE_NOOP("Countries", "French Guiana")},
    {"gh", QT_TRANSLATE_NOOP("Countries", "Ghana")},
    {"gi", QT_TRANSLATE_NOOP("Countries", "Gibraltar")},
    {"gl", QT_TRANSLATE_NOOP("Countries", "Greenland")},
    {"gm", QT_TRANSLATE_NOOP("Countries", "Gambia")},
    {"gn", QT_TRANSLATE_NOOP("Countries", "Guinea")},
    {"gp", QT_TRANSLATE_NOOP("Countries", "Guadeloupe")},
    {"gq", QT_TRANSLATE_NOOP("Countries", "Equatorial Guinea")},
    {"gr", QT_TRANSLATE_NOOP("Countries", "Greece")},
    {"gt", QT_TRANSLATE_NOOP("Countries", "Guatemala")},
    {"gu", QT_TRANSLATE_NOOP("Countries", "Guam")},
    {"gw", QT_TRANSLATE_NOOP("Countries", "Guinea-Bissau")},
    {"gy", QT_TRANSLATE_NOOP("Countries", "Guyana")},
    {"hk", QT_TRANSLATE_NOOP("Countries", "Hong Kong (China)")},
    {"hn", QT_TRANSLATE_NOOP("Countries", "Honduras")},
    {"hr", QT_TRANSLATE_NOOP("Countries", "Croatia")},
    {"ht", QT_TRANSLATE_NOOP("Countries", "Haiti")},
    {"hu", QT_TRANSLATE_NOOP("Countries", "Hungary")},
    {"id", QT_TRANSLATE_NOOP("Countries", "Indonesia")},
    {"ie", QT_TRANSLATE_NOOP("Countries", "Ireland")},
    {"il", QT_TRANSLATE_NOOP("Countries", "Israel")},
    {"im", QT_TRANSLATE_NOOP("Countries", "Isle of Man")},
    {"in", QT_TRANSLATE_NOOP("Countries", "India")},
    {"io", QT_TRANSLATE_NOOP("Countries", "British Indian Ocean Territory")},
    {"iq", QT_TRANSLATE_NOOP("Countries", "Iraq")},
    {"ir", QT_TRANSLATE_NOOP("Countries", "Iran, Islamic Republic of")},
    {"is", QT_TRANSLATE_NOOP("Countries", "Iceland")},
    {"it", QT_TRANSLATE_NOOP("Countries", "Italy")},
    {"je", QT_TRANSLATE_NOOP("Countries", "Jersey")},
    {"jm", QT_TRANSLATE_NOOP("Countries", "Jamaica")},
    {"jo", QT_TRANSLATE_NOOP("Countries", "Jordan")},
    {"jp", QT_TRANSLATE_NOOP("Countries", "Japan")},
    {"ke", QT_TRANSLATE_NOOP("Countries", "Kenya")},
    {"kg", QT_TRANSLATE_NOOP("Countries", "Kyrgyzstan")},
    {"kh", QT_TRANSLATE_NOOP("Countries", "Cambodia")},
    {"ki", QT_TRANSLATE_NOOP("Countries", "Kiribati")},
    {"km", QT_TRANSLATE_NOOP("Countries", "Comoros")},
    {"kn", QT_TRANSLATE_NOOP("Countries", "Saint Kitts and Nevis")},
    {"kp", QT_TRANSLATE_NOOP("Countries", "Korea, Democratic People'S Republic of")},
    {"kr", QT_TRANSLATE_NOOP("Countries", "Korea, Republic of")},
    {"kw", QT_TRANSLATE_NOOP("Countries", "Kuwait")},
    {"ky", QT_TRANSLATE_NOOP("Countries", "Cayman Islands")},
    {"kz", QT_TRANSLATE_NOOP("Countries", "Kazakhstan")},
    {"la", QT_TRANSLATE_NOOP("Countries", "Lao People'S Democratic Republic")},
    {"lb", QT_TRANSLATE_NOOP("Countries", "Lebanon")},
    {"lc", QT_TRANSLATE_NOOP("Countries", "Saint Lucia")},
    {"li", QT_TRANSLATE_NOOP("Countries", "Liechtenstein")},
    {"lk", QT_TRANSLATE_NOOP("Countries", "Sri Lanka")},
    {"lr", QT_TRANSLATE_NOOP("Countries", "Liberia")},
    {"ls", QT_TRANSLATE_NOOP("Countries", "Lesotho")},
    {"lt", QT_TRANSLATE_NOOP("Countries", "Lithuania")},
    {"lu", QT_TRANSLATE_NOOP("Countries", "Luxembourg")},
    {"lv", QT_TRANSLATE_NOOP("Countries", "Latvia")},
    {"ly", QT_TRANSLATE_NOOP("Countries", "Libyan Arab Jamahiriya")},
    {"ma", QT_TRANSLATE_NOOP("Countries", "Morocco")},
    {"mc", QT_TRANSLATE_NOOP("Countries", "Monaco")},
    {"md", QT_TRANSLATE_NOOP("Countries", "Moldova, Republic of")},
    {"me", QT_TRANSLATE_NOOP("Countries", "Montenegro")},
    {"mg", QT_TRANSLATE_NOOP("Countries", "Madagascar")},
    {"mh", QT_TRANSLATE_NOOP("Countries", "Marshall Islands")},
    {"mk", QT_TRANSLATE_NOOP("Countries", "Macedonia, the Former Yugoslav Republic of")},
    {"ml", QT_TRANSLATE_NOOP("Countries", "Mali")},
    {"mm", QT_TRANSLATE_NOOP("Countries", "Myanmar")},
    {"mn", QT_TRANSLATE_NOOP("Countries", "Mongolia")},
    {"mo", QT_TRANSLATE_NOOP("Countries", "Macao (China)")},
    {"mp", QT_TRANSLATE_NOOP("Countries", "Northern Mariana Islands")},
    {"mq", QT_TRANSLATE_NOOP("Countries", "Martinique")},
    {"mr", QT_TRANSLATE_NOOP("Countries", "Mauritania")},
    {"ms", QT_TRANSLATE_NOOP("Countries", "Montserrat")},
    {"mt", QT_TRANSLATE_NOOP("Countries", "Malta")},
    {"mu", QT_TRANSLATE_NOOP("Countries", "Mauritius")},
    {"mv", QT_TRANSLATE_NOOP("Countries", "Maldives")},
    {"mw", QT_TRANSLATE_NOOP("Countries", "Malawi")},
    {"mx", QT_TRANSLATE_NOOP("Countries", "Mexico")},
    {"my", QT_TRANSLATE_NOOP("Countries", "Malaysia")},
    {"mz", QT_TRANSLATE_NOOP("Countries", "Mozambique")},
    {"na", QT_TRANSLATE_NOOP("Countries", "Namibia")},
    {"nc", QT_TRANSLATE_NOOP("Countries", "New Caledonia")},
    {"ne", QT_TRANSLATE_NOOP("Countries", "Niger")},
    {"nf", QT_TRANSLATE_NOOP("Countries", "Norfolk Island")},
    {"ng", QT_TRANSLATE_NOOP("Countries", "Nigeria")},
    {"ni", QT_TRANSLATE_NOOP("Countries", "Nicaragua")},
    {"nl", QT_TRANSLATE_NOOP("Countries", "Netherlands")},
    {"no", QT_TRANSLATE_NOOP("Countries", "Norway")},
    {"np", QT_TRANSLATE_NOOP("Countries", "Nepal")},
    {"nr", QT_TRANSLATE_NOOP("Countries", "Nauru")},
    {"nu", QT_TRANSLATE_NOOP("Countries", "Niue")},
    {"nz", QT_TRANSLATE_NOOP("Countries", "New Zealand")},
    {"om", QT_TRANSLATE_NOOP("Countries", "Oman")},
    {"pa", QT_TRANSLATE_NOOP("Countries", "Panama")},
    {"pe", QT_TRANSLATE_NOOP("Countries", "Peru")},
    {"pf", QT_TRANSLATE_NOOP("Countries", "French Polynesia")},
    {"pg", QT_TRANSLATE_NOOP("Countries", "Papua New Guinea")},
    {"ph", QT_TRANSLATE_NOOP("Countries", "Philippines")},
    {"pk", QT_TRANSLATE_NOOP("Countries", "Pakistan")},
    {"pl", QT_TRANSLATE_NOOP("Countries", "Poland")},
    {"pm", QT_TRANSLATE_NOOP("Countries", "Saint Pierre and Miquelon")},
    {"pr", QT_TRANSLATE_NOOP("Countries", "Puerto Rico")},
    {"ps", QT_TRANSLATE_NOOP("Countries", "Palestinian Territory, Occupied")},
    {"pt", QT_TRANSLATE_NOOP("Countries", "Portugal")},
    {"pw", QT_TRANSLATE_NOOP("Countries", "Palau")},
    {"py", QT_TRANSLATE_NOOP("Countries", "Paraguay")},
    {"qa", QT_TRANSLATE_NOOP("Countries", "Qatar")},
    {"re", QT_TRANSLATE_NOOP("Countries", "Reunion")},
    {"ro", QT_TRANSLATE_NOOP("Countries", "Romania")},
    {"rs", QT_TRANSLATE_NOOP("Countries", "Serbia")},
    {"ru", QT_TRANSLATE_NOOP("Countries", "Russian Federation")},
    {"rw", QT_TRANSLATE_NOOP("Countries", "Rwanda")},
    {"sa", QT_TRANSLATE_NOOP("Countries", "Saudi Arabia")},
    {"sb", QT_TRANSLATE_NOOP("Countries", "Solomon Islands")},
    {"sc", QT_TRANSLATE_NOOP("Countries", "Seychelles")},
    {"sd", QT_TRANSLATE_NOOP("Countries", "Sudan")},
    {"se", QT_TRANSLATE_NOOP("Countries", "Sweden")},
    {"sg", QT_TRANSLATE_NOOP("Countries", "Singapore")},
    {"si", QT_TRANSLATE_NOOP("Countries", "Slovenia")},
    {"sk", QT_TRANSLATE_NOOP("Countries", "Slovakia")},
    {"sl", QT_TRANSLATE_NOOP("Countries", "Sierra Leone")},
    {"sm", QT_TRANSLATE_NOOP("Countries", "San Marino")},
    {"sn", QT_TRANSLATE_NOOP("Countries", "Senegal")},
    {"so", QT_TRANSLATE_NOOP("Countries", "Somalia")},
    {"sr", QT_TRANSLATE_NOOP("Countries", "Suriname")},
    {"st", QT_TRANSLATE_NOOP("Countries", "Sao Tome and Principe")},
    {"sv", QT_TRANSLATE_NOOP("Countries", "El Salvador")},
    {"sy", QT_TRANSLATE_NOOP("Countries", "Syrian Arab Republic")},
    {"sz", QT_TRANSLATE_NOOP("Countries", "Swaziland")},
    {"tc", QT_TRANSLATE_NOOP("Countries", "Turks and Caicos Islands")},
    {"td", QT_TRANSLATE_NOOP("Countries", "Chad")},
    {"tg", QT_TRANSLATE_NOOP("Countries", "Togo")},
    {"th", QT_TRANSLATE_NOOP("Countries", "Thailand")},
    {"tj", QT_TRANSLATE_NOOP("Countries", "Tajikistan")},
    {"tk", QT_TRANSLATE_NOOP("Countries", "Tokelau")},
    {"tl", QT_TRANSLATE_NOOP("Countries", "Timor-Leste")},
    {"tm", QT_TRANSLATE_NOOP("Countries", "Turkmenistan")},
    {"tn", QT_TRANSLATE_NOOP("Countries", "Tunisia")},
    {"to", QT_TRANSLATE_NOOP("Countries", "Tonga")},
    {"tr", QT_TRANSLATE_NOOP("Countries", "Turkey")},
    {"tt", QT_TRANSLATE_NOOP("Countries", "Trinidad and Tobago")},
    {"tv", QT_TRANSLATE_NOOP("Countries", "Tuvalu")},
    {"tw", QT_TRANSLATE_NOOP("Countries", "Taiwan (China)")},
    {"tz", QT_TRANSLATE_NOOP("Countries", "Tanzania, United Republic of")},
    {"ua", QT_TRANSLATE_NOOP("Countries", "Ukraine")},
    {"ug", QT_TRANSLATE_NOOP("Countries", "Uganda")},
    {"um", QT_TRANSLATE_NOOP("Countries", "United States Minor Outlying Islands")},
    {"us", QT_TRANSLATE_NOOP("Countries", "United States")},
    {"uy", QT_TRANSLATE_NOOP("Countries", "Uruguay")},
    {"uz", QT_TRANSLATE_NOOP("Countries", "Uzbekistan")},
    {"va", QT_TRANSLATE_NOOP("Countries", "Holy See (Vatican City State)")},
    {"vc", QT_TRANSLATE_NOOP("Countries", "Saint Vincent and the Grenadines")},
    {"ve", QT_TRANSLATE_NOOP("Countries", "Venezuela")},
    {"vg", QT_TRANSLATE_NOOP("Countries", "Virgin Islands, British")},
    {"vi", QT_TRANSLATE_NOOP("Countries", "Virgin Islands, U.S.")},
    {"vn", QT_TRANSLATE_NOOP("Countries", "Viet Nam")},
    {"vu", QT_TRANSLATE_NOOP("Countries", "Vanuatu")},
    {"wf", QT_TRANSLATE_NOOP("Countries", "Wallis and Futuna")},
    {"ws", QT_TRANSLATE_NOOP("Countries", "Samoa")},
    {"ye", QT_TRANSLATE_NOOP("Countries", "Yemen")},
    {"yt", QT_TRANSLATE_NOOP("Countries", "Mayotte")},
    {"za", QT_TRANSLATE_NOOP("Countries", "South Africa")},
    {"zm", QT_TRANSLATE_NOOP("Countries", "Zambia")},
    {"zw", QT_TRANSLATE_NOOP("Countries", "Zimbabwe")},
};

// Dividing the array's size by the size of one row gives the number of rows at compile time. This
// works because kCountryRows is a true array here; a pointer to its first row would give a wrong
// count.
constexpr int kCountryRowCount = int(sizeof(kCountryRows) / sizeof(kCountryRows[0]));
// Stops the build when a row is added or dropped without this number being changed with it. It
// checks the count alone: a duplicated code, or one row exchanged for another, passes unnoticed.
static_assert(kCountryRowCount == 233);

}  // namespace

// Checks the form of a code, not its existence. " US " becomes "us", while "USA", "u1" and an
// empty string all give an empty result. A well-formed code without a table row, such as "xx", is
// returned as it is; use findCountry to learn whether a country is known.
QString normalizeCountryCode(const QString& text) {
  // Both conversions have to come before the checks below. Blanks would otherwise count towards
  // the length, and upper-case letters would fall outside the a to z range.
  const QString code = text.trimmed().toLower();
  // Also catches null and empty input, so the loop below always sees exactly two characters.
  if (code.size() != 2) return {};
  for (const QChar c : code) {
    // An explicit ASCII range, because a general letter test such as QChar::isLetter would also
    // let through accented or non-Latin letters, for example "é", which no row in the table uses.
    if (c < QLatin1Char('a') || c > QLatin1Char('z')) return {};
  }
  return code;
}

// Orders by code and ignores the name, so the sequence stays the same in any interface language.
// QString's operator< compares character values without regard to locale, and equal codes are not
// less than each other, which gives std::sort the strict ordering it requires.
bool countryLessThan(const CountryEntry& a, const CountryEntry& b) { return a.code < b.code; }

// Converts the constant rows into owned strings with translated names. It does the full work on
// each call, which is why countryList keeps the result; other code should go through that
// function.
QList<CountryEntry> buildCountryList() {
  QList<CountryEntry> list;
  // The final size is known, so a single allocation is enough for all the appends.
  list.reserve(kCountryRowCount);
  for (const CountryRow& row : kCountryRows) {
    // The codes are plain ASCII, so reading them as Latin-1 is exact. The name is looked up under
    // the context it was marked with; when no installed translation has an entry, translate()
    // returns the English source text, so a name is never lost.
    list.append(
        {QString::fromLatin1(row.code), QCoreApplication::translate("Countries", row.name)});
  }
  // Makes the order of the result independent of the order of the rows in the table, so a new row
  // may be inserted anywhere.
  std::sort(list.begin(), list.end(), countryLessThan);
  return list;
}

// The list is built on the first call and reused afterwards; C++ guarantees that this
// initialization runs once even if several threads arrive together. Names are therefore fixed in
// the language active at that first call, so translators have to be installed before it for their
// texts to appear.
QList<CountryEntry> countryList() {
  static const QList<CountryEntry> table = buildCountryList();
  // Returned by value, but QList shares its storage between copies until one of them is accessed
  // for modification. A caller may change its own copy without affecting the kept table.
  return table;
}

// Finds a country by code only, never by name: " GB " gives the entry for "gb", whereas "Germany"
// is rejected by its length. The table has no row for "uk", so that gives an empty entry even
// though it is a well-formed code.
CountryEntry findCountry(const QString& text) {
  const QString code = normalizeCountryCode(text);
  // Malformed text leaves early, which also spares building the list when this would have been the
  // first use.
  if (code.isEmpty()) return {};
  for (const CountryEntry& entry : countryList()) {
    // Both sides are already lower-case, so plain equality is sufficient. The entry is returned as
    // a copy and does not depend on the list staying alive.
    if (entry.code == code) return entry;
  }
  // A default entry with an empty code means "not found". Callers test code.isEmpty(), as
  // countryLabelForCode does, or use the empty fields directly, as the search texts and group
  // flags do.
  return {};
}

// Turns the entry for "us" into "US - United States" when the name is untranslated. Both values
// are inserted in one arg() call, so a percent sign in the name cannot be taken for a placeholder.
// An empty entry would give a bare separator, so check the code before calling.
QString countryLabel(const CountryEntry& entry) {
  return QStringLiteral("%1 - %2").arg(entry.code.toUpper(), entry.name);
}

// Gives the best label the text allows, in three steps from most to least specific. "de" becomes
// "DE - Germany", "uk" becomes "UK" because it has no row, and " Europe " becomes "Europe". The
// result is empty only if the text is empty or blank.
QString countryLabelForCode(const QString& text) {
  const CountryEntry entry = findCountry(text);
  // A known country has to be tried first, since its code would also satisfy the looser check that
  // follows.
  if (!entry.code.isEmpty()) return countryLabel(entry);
  const QString code = normalizeCountryCode(text);
  // The text has the form of a code but no row in the table, so the code itself is shown in
  // capitals, matching the style of the full label.
  if (!code.isEmpty()) return code.toUpper();
  // Not a code at all, so the text is kept with its original case and loses only its surrounding
  // blanks.
  return text.trimmed();
}

}  // namespace velto::gui
