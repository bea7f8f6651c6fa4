// The installation's user-interface language: the table of supported languages, the mapping of
// any locale text (a UI language name, a POSIX locale, a typed tag) onto a supported tag, the
// detection of the system's language and the canonical form of the stored pair.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "state/words.h"

namespace velto::state {

struct PersistentState;

struct SupportedLanguage {
  std::string Code;
  std::string Name;

  static constexpr auto kFields =
      std::tuple{json::Field{"code", &SupportedLanguage::Code, json::Always},
                 json::Field{"name", &SupportedLanguage::Name, json::Always}};
};

// A new copy of the table, in table order.
std::vector<SupportedLanguage> SupportedLanguages();
// The supported tag for a locale text: zh_CN.UTF-8 gives "zh-Hans", pt_AO gives "pt".
std::pair<std::string, bool> NormalizeLanguage(std::string_view text);
// "system" (also for blank) or "explicit".
std::pair<LanguageSource, bool> NormalizeLanguageSource(std::string_view text);
// The system's language as a supported tag; "en-US" when nothing else is found.
std::string SystemLanguage();
// Brings the stored language and its source into canonical form; nothing for a null state.
void NormalizeLanguageState(PersistentState* state);

// Trimmed, cut at the first "." or "@", "_" as "-", lower-cased.
std::string normalizeLocaleKey(std::string_view text);
// LANGUAGE (split at ":"), else the locale of LC_ALL, LC_MESSAGES or LANG; none for C/POSIX.
std::vector<std::string> environmentPreferredLanguages();
// The user's preferred UI languages as the platform reports them, most preferred first. Linux
// has no such query: the list is empty and the environment decides.
Result<std::vector<std::string>> platformPreferredLanguages();

// Leaf seams of the platform and the process environment, replaced before any task starts.
// Tests put a fixed language list, or a failing query, there.
extern std::function<Result<std::vector<std::string>>()> platformLanguagesFunc;
// The value of an environment variable, empty when unset; tests and fuzz targets put a fixed
// environment there.
extern std::function<std::string(std::string_view name)> environmentLookupFunc;

}  // namespace velto::state
