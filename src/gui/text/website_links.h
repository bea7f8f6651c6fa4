// Links to pages of the product website in the user's language: the download page, password
// reset, purchase (sign-up), FAQ, privacy policy and terms of service. The website's origin is a
// build setting (VELTO_GUI_WEBSITE_BASE); every link replaces its path.
#pragma once

#include <QString>
#include <QUrl>

#include "gui/control/config_requests.h"
#include "gui/control/runtime_info.h"

namespace velto::gui {

// The build's website origin, "https://host" without a path.
QUrl websiteBase();
// The path segment of a UI language ("de", "zh-cn", "pt-br"), or empty (English among others).
QString websiteLanguagePath(const QString& language);
// "/<segment>/<page>", or "/<page>" without a segment, on the website's origin.
QUrl websitePageURL(const QString& page, const QString& language);
QUrl websiteDownloadURL(const QString& language);
QUrl websitePasswordResetURL(const QString& language);
// The purchase page with the single query item status=register.
QUrl websitePurchaseURL(const QString& language);
// The UI language for the links: the first non-blank of the configured effective language, the
// configured language, the daemon's effective language, its language and the system locale's
// name, normalised ("en-US" when all are blank or the chosen one is unsupported).
QString websiteLanguage(const LanguageConfigInfo& config, const RuntimeInfo& runtime);
QString websiteLanguage(const LanguageConfigInfo& config);

}  // namespace velto::gui
