/*
 * Folds language tags by bringing them into one spelling, looking them up, and dropping subtags
 * from the right until a lookup succeeds. The lookup tables hold lower-case words, so a tag
 * travels as a pair: a lower-case key for matching and a canonical form for returning. The other
 * functions build on that result, adding the default, the system's preference order or the text
 * direction.
 */
#include "gui/text/ui_language.h"

#include <QLocale>
#include <QStringList>

namespace velto::gui {
namespace {

// Function-local, so that the tables are ready for callers in other static initialisers.
const QStringList& baseLanguages() {
  static const QStringList words =
      QStringLiteral(
          "ar az be bg ca cs cy da de el en es et eu fa fi fil fr gl he hi hr hu hy id it ja ka kk "
          "km "
          "ko ky lo lt lv mk ml mn ms my nb ne nl pa pl pt ro ru sk sl sq sr sv sw th tr uk vi")
          .split(QLatin1Char(' '));
  return words;
}
const QStringList& variantLanguages() {
  // Entries must be lower case, as they are compared with the lower-case key. The literals are
  // joined before the split, so each line but the last needs its trailing space.
  static const QStringList words =
      QStringLiteral(
          "ar-ae ar-eg ar-sa de-at de-ch en-au en-ca en-gb en-in en-nz en-us es-419 es-ar es-cl "
          "es-co "
          "es-mx es-pe fr-be fr-ca fr-ch nl-be pt-br pt-pt zh-hans zh-hant zh-hk zh-mo")
          .split(QLatin1Char(' '));
  return words;
}

}  // namespace

// Compares whole words: "en" is not found in "en-us en-gb".
bool isListedLanguage(const QString& list, const QString& tag) {
  return list.split(QLatin1Char(' '), Qt::SkipEmptyParts).contains(tag);
}

QString matchSupportedUILanguage(const QString& key, const QString& canonical) {
  if (key == QLatin1String("zh") || key == QLatin1String("zh-cn") ||
      key == QLatin1String("zh-hans-cn") || key == QLatin1String("zh-sg")) {
    return QStringLiteral("zh-Hans");
  }
  // Without this case "zh-tw" would be shortened to "zh" by the caller's loop and end up as
  // "zh-Hans", the other script.
  if (key == QLatin1String("zh-tw") || key == QLatin1String("zh-hant-tw")) {
    return QStringLiteral("zh-Hant");
  }
  if (variantLanguages().contains(key)) return canonical;
  if (baseLanguages().contains(key)) return key;
  return {};
}

QString resolveSupportedUILanguage(const QString& tag) {
  const QString trimmed = tag.trimmed();
  if (trimmed.isEmpty()) return {};
  QStringList parts = QString(trimmed)
                          .replace(QLatin1Char('_'), QLatin1Char('-'))
                          .split(QLatin1Char('-'), Qt::SkipEmptyParts);
  if (parts.isEmpty()) return {};
  for (int i = 0; i < parts.size(); ++i) {
    QString part = parts[i].trimmed();
    if (i == 0) {
      part = part.toLower();
    } else if (part.size() == 4) {
      part = part.left(1).toUpper() + part.mid(1).toLower();  // a script
    } else if (part.size() == 2) {
      part = part.toUpper();  // a region
    }
    parts[i] = part;
  }
  QString canonical = parts.join(QLatin1Char('-'));
  QString key = canonical.toLower();
  for (;;) {
    // The longest form is tried first. "de_LU" arrives as "de-lu", matches nothing, is cut to "de"
    // and matches there; "pt_BR" matches at once and returns "pt-BR".
    const QString match = matchSupportedUILanguage(key, canonical);
    if (!match.isEmpty()) return match;
    const qsizetype cut = key.lastIndexOf(QLatin1Char('-'));
    if (cut < 0) return {};
    // Key and canonical are cut at the same position, so they keep naming the same tag.
    key.truncate(cut);
    canonical.truncate(cut);
    if (key.isEmpty()) return {};
  }
}

QString defaultUILanguage() { return QStringLiteral("en-US"); }

QString normalizedUILanguage(const QString& tag) {
  const QString resolved = resolveSupportedUILanguage(tag);
  return resolved.isEmpty() ? defaultUILanguage() : resolved;
}

QString systemUILanguage() {
  const QLocale system = QLocale::system();
  // The user's order wins: an unsupported first preference is passed over for the next supported
  // one.
  for (const QString& language : system.uiLanguages()) {
    const QString resolved = resolveSupportedUILanguage(language);
    if (!resolved.isEmpty()) return resolved;
  }
  const QString resolved = resolveSupportedUILanguage(system.name());
  return resolved.isEmpty() ? defaultUILanguage() : resolved;
}

bool isBuiltInEnglishLanguage(const QString& tag) {
  const QString lower = tag.toLower();
  return lower == QLatin1String("en") || lower.startsWith(QLatin1String("en-"));
}

Qt::LayoutDirection uiLayoutDirection(const QString& tag) {
  // The primary subtag is tested before normalising, because "ur_PK" would normalise to "en-US"
  // and lose its direction.
  const QString primary = tag.trimmed()
                              .replace(QLatin1Char('_'), QLatin1Char('-'))
                              .toLower()
                              .section(QLatin1Char('-'), 0, 0);
  if (primary == QLatin1String("ar") || primary == QLatin1String("fa") ||
      primary == QLatin1String("he") || primary == QLatin1String("ur")) {
    return Qt::RightToLeft;
  }
  return QLocale(normalizedUILanguage(tag)).textDirection();
}

}  // namespace velto::gui
