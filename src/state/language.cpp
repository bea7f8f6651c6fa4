/*
 * Maps locale text onto the supported tags and settles which language a state uses. Text is
 * reduced to a lower-case key, then looked up in the table and the aliases, with trailing subtags
 * dropped until something matches. System detection passes the platform's list and then the
 * environment's through that same lookup, and falls back to a fixed tag. State normalisation
 * combines the stored language, its source and, where needed, that detection. The two lookup maps
 * are built on first use and shared by later calls.
 */
#include "state/language.h"

#include <cstdlib>
#include <unordered_map>

#include "base/unicode.h"
#include "state/persistent_state.h"

namespace velto::state {
namespace {

// The views point at string literals, so rows stay valid for the whole run.
struct Row {
  std::string_view code, name;
};

// Each name is the language's own name, then its English name in parentheses; a regional row
// adds the region in the language's words, and its English part reads "language - region".
constexpr Row kSupportedLanguageTable[] = {
    {"ar", "العربية (Arabic)"},
    {"ar-AE", "العربية (الإمارات) (Arabic - UAE)"},
    {"ar-EG", "العربية (مصر) (Arabic - Egypt)"},
    {"ar-SA", "العربية (السعودية) (Arabic - Saudi Arabia)"},
    {"az", "Azərbaycan (Azerbaijani)"},
    {"be", "Беларуская (Belarusian)"},
    {"bg", "Български (Bulgarian)"},
    {"ca", "Català (Catalan)"},
    {"cs", "Čeština (Czech)"},
    {"cy", "Cymraeg (Welsh)"},
    {"da", "Dansk (Danish)"},
    {"de", "Deutsch (German)"},
    {"de-AT", "Deutsch (Österreich) (German - Austria)"},
    {"de-CH", "Deutsch (Schweiz) (German - Switzerland)"},
    {"el", "Ελληνικά (Greek)"},
    {"en", "English"},
    {"en-AU", "English (Australia)"},
    {"en-CA", "English (Canada)"},
    {"en-GB", "English (UK)"},
    {"en-IN", "English (India)"},
    {"en-NZ", "English (New Zealand)"},
    {"en-US", "English (US)"},
    {"es", "Español (Spanish)"},
    {"es-419", "Español (Latinoamérica) (Spanish - Latin America)"},
    {"es-AR", "Español (Argentina) (Spanish - Argentina)"},
    {"es-CL", "Español (Chile) (Spanish - Chile)"},
    {"es-CO", "Español (Colombia) (Spanish - Colombia)"},
    {"es-MX", "Español (México) (Spanish - Mexico)"},
    {"es-PE", "Español (Perú) (Spanish - Peru)"},
    {"et", "Eesti (Estonian)"},
    {"eu", "Euskara (Basque)"},
    {"fa", "فارسی (Persian)"},
    {"fi", "Suomi (Finnish)"},
    {"fil", "Filipino (Filipino)"},
    {"fr", "Français (French)"},
    {"fr-BE", "Français (Belgique) (French - Belgium)"},
    {"fr-CA", "Français (Canada) (French - Canada)"},
    {"fr-CH", "Français (Suisse) (French - Switzerland)"},
    {"gl", "Galego (Galician)"},
    {"he", "עברית (Hebrew)"},
    {"hi", "हिन्दी (Hindi)"},
    {"hr", "Hrvatski (Croatian)"},
    {"hu", "Magyar (Hungarian)"},
    {"hy", "Հայերեն (Armenian)"},
    {"id", "Bahasa Indonesia (Indonesian)"},
    {"it", "Italiano (Italian)"},
    {"ja", "日本語 (Japanese)"},
    {"ka", "ქართული (Georgian)"},
    {"kk", "Қазақ тілі (Kazakh)"},
    {"km", "ខ្មែរ (Khmer)"},
    {"ko", "한국어 (Korean)"},
    {"ky", "Кыргызча (Kyrgyz)"},
    {"lo", "ລາວ (Lao)"},
    {"lt", "Lietuvių (Lithuanian)"},
    {"lv", "Latviešu (Latvian)"},
    {"mk", "Македонски (Macedonian)"},
    {"ml", "മലയാളം (Malayalam)"},
    {"mn", "Монгол (Mongolian)"},
    {"ms", "Bahasa Melayu (Malay)"},
    {"my", "မြန်မာ (Burmese)"},
    {"nb", "Norsk Bokmål (Norwegian Bokmål)"},
    {"ne", "नेपाली (Nepali)"},
    {"nl", "Nederlands (Dutch)"},
    {"nl-BE", "Nederlands (België) (Dutch - Belgium)"},
    {"pa", "ਪੰਜਾਬੀ (Punjabi)"},
    {"pl", "Polski (Polish)"},
    {"pt", "Português (Portuguese)"},
    {"pt-BR", "Português (Brasil) (Portuguese - Brazil)"},
    {"pt-PT", "Português (Portugal) (Portuguese - Portugal)"},
    {"ro", "Română (Romanian)"},
    {"ru", "Русский (Russian)"},
    {"sk", "Slovenčina (Slovak)"},
    {"sl", "Slovenščina (Slovenian)"},
    {"sq", "Shqip (Albanian)"},
    {"sr", "Српски (Serbian)"},
    {"sv", "Svenska (Swedish)"},
    {"sw", "Kiswahili (Swahili)"},
    {"th", "ไทย (Thai)"},
    {"tr", "Türkçe (Turkish)"},
    {"uk", "Українська (Ukrainian)"},
    {"vi", "Tiếng Việt (Vietnamese)"},
    {"zh-Hans", "简体中文 (Chinese - Simplified)"},
    {"zh-Hant", "繁體中文 (Chinese - Traditional)"},
    {"zh-HK", "繁體中文 (香港) (Chinese - Hong Kong)"},
    {"zh-MO", "繁體中文 (澳門) (Chinese - Macau)"},
};

using KeyMap = std::unordered_map<std::string, std::string>;

// Locale key of every code -> the code as the table writes it; built once, read-only after.
const KeyMap& supportedLanguageByKey() {
  static const KeyMap m = [] {
    KeyMap out;
    for (const Row& r : kSupportedLanguageTable) {
      // Keys are folded while values keep the table's spelling: "zh-hans" leads to "zh-Hans". A
      // lookup must therefore use a normalised key.
      out.emplace(normalizeLocaleKey(r.code), std::string(r.code));
    }
    return out;
  }();
  return m;
}

// Keys must already be in normalizeLocaleKey form, and values must be spelled as in the table,
// because they are returned without another lookup. Without the "zh-tw" entry the text would be
// shortened to "zh" and end up as Simplified Chinese.
const KeyMap& languageAliases() {
  static const KeyMap m = {{"zh", "zh-Hans"},    {"zh-cn", "zh-Hans"}, {"zh-hans-cn", "zh-Hans"},
                           {"zh-sg", "zh-Hans"}, {"zh-tw", "zh-Hant"}, {"zh-hant-tw", "zh-Hant"}};
  return m;
}

// The name is copied because a string_view need not end in a null, which getenv requires. An unset
// variable and an empty one look the same to callers.
std::string Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

// The order of the candidates is the order of preference; unsupported and empty entries are
// skipped.
std::optional<std::string> FirstSupported(const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates) {
    if (auto [tag, ok] = NormalizeLanguage(c); ok) return tag;
  }
  return std::nullopt;
}

}  // namespace

std::function<Result<std::vector<std::string>>()> platformLanguagesFunc =
    platformPreferredLanguages;
std::function<std::string(std::string_view)> environmentLookupFunc = Getenv;

std::vector<SupportedLanguage> SupportedLanguages() {
  std::vector<SupportedLanguage> out;
  out.reserve(std::size(kSupportedLanguageTable));
  for (const Row& r : kSupportedLanguageTable) {
    out.push_back({std::string(r.code), std::string(r.name)});
  }
  return out;
}

std::string normalizeLocaleKey(std::string_view text) {
  std::string t = unicode::TrimSpace(text);
  // Drops the charset and modifier: "de_AT.UTF-8@euro" becomes "de_AT", and the steps below make
  // it "de-at".
  if (size_t cut = t.find_first_of(".@"); cut != std::string::npos) t.resize(cut);
  for (char& c : t) {
    if (c == '_') c = '-';
  }
  return unicode::ToLower(t);
}

std::pair<std::string, bool> NormalizeLanguage(std::string_view text) {
  std::string k = normalizeLocaleKey(text);
  if (k.empty()) return {"", false};
  const KeyMap& table = supportedLanguageByKey();
  const KeyMap& aliases = languageAliases();
  // The full key is tried before any shorter one, so a regional row wins over its base language.
  // "zh-hant-hk" is in neither map, is cut to "zh-hant" and gives "zh-Hant". Each pass shortens
  // the key, so the loop ends.
  while (true) {
    if (auto it = table.find(k); it != table.end()) return {it->second, true};
    if (auto it = aliases.find(k); it != aliases.end()) return {it->second, true};
    size_t dash = k.rfind('-');
    if (dash == std::string::npos) return {"", false};
    k.resize(dash);
  }
}

// An unknown word gives an empty source and false, leaving the fallback to the caller.
std::pair<LanguageSource, bool> NormalizeLanguageSource(std::string_view text) {
  std::string w = unicode::ToLower(unicode::TrimSpace(text));
  if (w.empty() || w == "system") return {LanguageSource("system"), true};
  if (w == "explicit") return {LanguageSource("explicit"), true};
  return {LanguageSource(), false};
}

Result<std::vector<std::string>> platformPreferredLanguages() { return std::vector<std::string>{}; }

std::vector<std::string> environmentPreferredLanguages() {
  std::string locale;
  // The first variable that is not blank wins, so LC_ALL overrides the other two and LANG comes
  // last.
  for (std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    locale = unicode::TrimSpace(environmentLookupFunc(name));
    if (!locale.empty()) break;
  }
  std::string key = normalizeLocaleKey(locale);
  // This comes before LANGUAGE is read, so a C or POSIX locale switches that list off too.
  // "C.UTF-8" also counts, since its key is "c".
  if (key == "c" || key == "posix") return {};
  if (std::string languages = unicode::TrimSpace(environmentLookupFunc("LANGUAGE"));
      !languages.empty()) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
      size_t colon = languages.find(':', start);
      // At the last item colon is npos and the length is huge, which substr clamps to the rest of
      // the text. "de:fr" gives "de" and "fr"; an empty item between two colons is kept and
      // rejected later by NormalizeLanguage.
      out.push_back(languages.substr(start, colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    return out;
  }
  if (!locale.empty()) return {locale};
  return {};
}

std::string SystemLanguage() {
  // A failed platform query is not reported: like a list with no supported language, it leads on
  // to the environment.
  if (auto platform = platformLanguagesFunc(); platform) {
    if (auto tag = FirstSupported(*platform)) return *tag;
  }
  if (auto tag = FirstSupported(environmentPreferredLanguages())) return *tag;
  return "en-US";
}

void NormalizeLanguageState(PersistentState* state) {
  if (state == nullptr) return;
  auto [source, ok] = NormalizeLanguageSource(state->LanguageSource.str());
  if (!ok) source = "system";
  // A language without a source was written before sources existed: the user chose it.
  if (state->LanguageSource.empty() && !unicode::TrimSpace(state->Language).empty()) {
    // The stored field is tested rather than the normalised source, which already reads "system"
    // for a blank one. Language "de" with an empty source thus becomes "explicit".
    source = "explicit";
  }
  auto [tag, known] = NormalizeLanguage(state->Language);
  // A supported stored tag is kept under either source, so detection runs only for a blank or
  // unknown language whose source is "system". With "explicit", an unknown tag becomes "en-US"
  // whatever the system prefers.
  if (source == "system") {
    state->Language = known ? tag : SystemLanguage();
  } else {
    state->Language = known ? tag : "en-US";
  }
  state->LanguageSource = source;
}

// Gives the language that normalisation would store, without changing this state. When the stored
// language is not usable and the source is "system", the call queries the platform and
// environment, so its result can follow them.
std::string PersistentState::EffectiveLanguage() const {
  // Only the two language fields take part; copying the whole state (catalog included) would
  // be wasted work.
  PersistentState copy;
  copy.Language = Language;
  copy.LanguageSource = LanguageSource;
  NormalizeLanguageState(&copy);
  return copy.Language;
}

}  // namespace velto::state
