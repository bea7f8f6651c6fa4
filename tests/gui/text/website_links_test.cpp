// The website links: language path segments, the page paths and the query of the purchase link,
// and the order in which the link language is chosen (the system locale in a child process
// started with a French environment).
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "gui/text/website_links.h"
#include "support/child_process.h"

namespace velto::gui {
namespace {

// With no configured or daemon language the link follows the system locale.
[[maybe_unused]] const bool kFrenchSystemChild = [] {
  if (!testing::ChildArg("gui-website-french")) return false;
  const QUrl url = websiteDownloadURL(websiteLanguage(LanguageConfigInfo{}, RuntimeInfo{}));
  _exit(url.path() == "/fr/download/windows" ? 0 : 1);
}();

TEST(GuiWebsiteLinks, LanguageSegments) {
  struct Case {
    const char* language;
    const char* path;
  };
  const Case cases[] = {
      {"en-US", "/download/windows"},       {"de-AT", "/de/download/windows"},
      {"zh-TW", "/zh-tw/download/windows"}, {"zh-MO", "/zh-hk/download/windows"},
      {"zh-CN", "/zh-cn/download/windows"}, {"pt-PT", "/pt/download/windows"},
      {"pt-BR", "/pt-br/download/windows"}, {"es-419", "/es/download/windows"},
      {"fi", "/download/windows"},          {"ca", "/download/windows"},
      {"", "/download/windows"},            {"xx", "/download/windows"},
  };
  for (const Case& c : cases) {
    const QUrl url = websiteDownloadURL(c.language);
    EXPECT_EQ(url.path(), QString(c.path)) << "where: " << c.language;
    EXPECT_EQ(url.scheme(), "https") << "where: " << c.language;
    EXPECT_EQ(url.host(), websiteBase().host()) << "where: " << c.language;
    EXPECT_FALSE(url.hasQuery()) << "where: " << c.language;
  }
}

TEST(GuiWebsiteLinks, PagesAndThePurchaseQuery) {
  EXPECT_EQ(websitePageURL("faq", "ja").path(), "/ja/faq");
  EXPECT_EQ(websitePasswordResetURL("fr").path(), "/fr/password-reset");
  const QUrl purchase = websitePurchaseURL("ko");
  EXPECT_EQ(purchase.path(), "/ko/purchase");
  const QList<QPair<QString, QString>> items = QUrlQuery(purchase).queryItems();
  ASSERT_EQ(items.size(), 1);
  EXPECT_EQ(items[0].first, "status");
  EXPECT_EQ(items[0].second, "register");
}

TEST(GuiWebsiteLinks, TheFirstNonBlankSourceDecides) {
  LanguageConfigInfo config;
  RuntimeInfo runtime;
  config.effectiveLanguage = "ja";
  config.language = "de";
  EXPECT_EQ(websiteLanguagePath(websiteLanguage(config, runtime)), "ja");
  config = {};
  config.language = "  ";
  runtime.effectiveLanguage = "ko";
  runtime.language = "de";
  EXPECT_EQ(websiteLanguagePath(websiteLanguage(config, runtime)), "ko");
  // An unsupported first source gives English even when a later one is supported.
  config.effectiveLanguage = "xx";
  config.language = "de";
  EXPECT_EQ(websiteLanguage(config, runtime), "en-US");
  EXPECT_EQ(websiteLanguage(config), "en-US");
}

TEST(GuiWebsiteLinks, FrenchSystemLocale) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const pid_t pid = testing::Spawn({"env", "-u", "LANGUAGE", "-u", "LC_MESSAGES", "LC_ALL=fr_FR.UTF-8",
                                    "LANG=fr_FR.UTF-8", "VELTO_TEST_ROLE=gui-website-french", self});
  EXPECT_EQ(testing::WaitExit(pid), 0);
}

}  // namespace
}  // namespace velto::gui
