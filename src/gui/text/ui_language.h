// The closed set of interface languages: every language value that reaches the program (the
// daemon's setting, the remembered tag, the system locale, a choice on a page) is folded onto one
// of the 85 supported tags here before it is used; "en-US" is the default.
#pragma once

#include <QString>
#include <Qt>

namespace velto::gui {

// The supported tag for a tag or locale name ("pt_BR", "zh-Hans-CN", "EN"), or empty when none
// matches.
QString resolveSupportedUILanguage(const QString& tag);
// One lookup step of resolveSupportedUILanguage: key is the lower-case tag, canonical the same
// tag in canonical letter case.
QString matchSupportedUILanguage(const QString& key, const QString& canonical);
// resolveSupportedUILanguage, or "en-US" when it is empty.
QString normalizedUILanguage(const QString& tag);
// The supported tag for the system's UI language preferences (LANGUAGE, LC_ALL, LC_MESSAGES,
// LANG through QLocale::system()).
QString systemUILanguage();
QString defaultUILanguage();
bool isBuiltInEnglishLanguage(const QString& tag);
// Whether one of the space-separated words of list equals tag exactly.
bool isListedLanguage(const QString& list, const QString& tag);
// Right to left for the primary languages ar, fa, he and ur (Urdu is no UI language, but its
// locale still mirrors), else QLocale's direction of the normalised tag.
Qt::LayoutDirection uiLayoutDirection(const QString& tag);

}  // namespace velto::gui
