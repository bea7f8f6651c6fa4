/*
 * Builds page addresses by choosing a language segment, setting it with the page name as the path
 * of the base address, and adding a query where a page needs one. Language values go through
 * normalizedUILanguage first, so the segment rules only deal with supported tags.
 */
#include "gui/text/website_links.h"

#include <QLocale>
#include <QSet>
#include <QUrlQuery>

#include "gui/text/ui_language.h"

#ifndef VELTO_GUI_WEBSITE_BASE
// Applies only when the build defines no value. An override has to be a string literal too, since
// QStringLiteral takes it at compile time.
#define VELTO_GUI_WEBSITE_BASE "https://www.velto.app"
#endif

namespace velto::gui {
namespace {

// Languages the website has pages in under their primary subtag; built once, shared by every call.
const QSet<QString>& websitePrimaryLanguages() {
  static const QSet<QString> codes = {
      "ar", "be", "bg", "cs", "da", "de", "el", "es", "et", "fa", "fil", "fr", "he",
      "hi", "hr", "hu", "id", "it", "ja", "kk", "ko", "lt", "lv", "ms", "my", "nb",
      "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sr", "sv", "th", "tr", "uk", "vi"};
  return codes;
}

}  // namespace

QUrl websiteBase() { return QUrl(QStringLiteral(VELTO_GUI_WEBSITE_BASE)); }

QString websiteLanguagePath(const QString& language) {
  const QString tag = normalizedUILanguage(language);
  // These cases come before the primary subtag lookup: "pt-BR" would otherwise match "pt", and
  // "zh" is not in the set at all.
  if (tag == "zh-Hans") return "zh-cn";
  if (tag == "zh-Hant") return "zh-tw";
  if (tag == "zh-HK" || tag == "zh-MO") return "zh-hk";
  if (tag == "pt-BR") return "pt-br";
  const QString primary = tag.section('-', 0, 0);
  if (websitePrimaryLanguages().contains(primary)) return primary;
  return {};
}

QUrl websitePageURL(const QString& page, const QString& language) {
  QUrl url = websiteBase();
  const QString segment = websiteLanguagePath(language);
  const QString path = segment.isEmpty() ? QStringLiteral("/%1").arg(page)
                                         : QStringLiteral("/%1/%2").arg(segment, page);
  // The path is set whole: page "purchase" gives "/de/purchase" for "de-AT" and "/purchase" for
  // "en-GB". DecodedMode takes a percent sign in it literally.
  url.setPath(path, QUrl::DecodedMode);
  return url;
}

QUrl websiteDownloadURL(const QString& language) {
  return websitePageURL("download/windows", language);
}

QUrl websitePasswordResetURL(const QString& language) {
  return websitePageURL("password-reset", language);
}

QUrl websitePurchaseURL(const QString& language) {
  QUrl url = websitePageURL("purchase", language);
  QUrlQuery query;
  query.addQueryItem("status", "register");
  url.setQuery(query);
  return url;
}

QString websiteLanguage(const LanguageConfigInfo& config, const RuntimeInfo& runtime) {
  for (const QString& candidate :
       {config.effectiveLanguage, config.language, runtime.effectiveLanguage, runtime.language,
        QLocale::system().name()}) {
    // The first non-blank candidate decides even when unsupported: "xx" followed by "de" gives
    // "en-US", not "de".
    if (!candidate.trimmed().isEmpty()) return normalizedUILanguage(candidate.trimmed());
  }
  return normalizedUILanguage(QString());
}

QString websiteLanguage(const LanguageConfigInfo& config) {
  return websiteLanguage(config, RuntimeInfo{});
}

}  // namespace velto::gui
