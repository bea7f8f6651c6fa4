// The interface language: the tag table, the layout direction, the catalogues in the resources
// and the translation manager, and the system language of children started with a locale.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gui/resources/resources.h"
#include "gui/text/translation_manager.h"
#include "gui/text/tray_menu_text.h"
#include "gui/text/ui_language.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace velto::gui {
namespace {

// Writes systemUILanguage() into the file named by its argument. Started through env(1) with the
// locale variables of a case, since the locale is read from the environment the process starts
// with.
[[maybe_unused]] const bool kSystemLanguageChild = [] {
  // Runs during static initialisation, ahead of main, in every start of this test program. An
  // ordinary run has no such argument and goes on to the tests; a child writes its answer and ends
  // here.
  const auto out = testing::ChildArg("gui-system-language");
  if (!out) return false;
  std::ofstream(*out) << systemUILanguage().toStdString();
  // The temporary stream of the line above is closed at the end of its statement, so the file is
  // complete although _exit skips destructors and exit handlers.
  _exit(0);
}();

TEST(UILanguage, ResolvesTagsAndLocaleNames) {
  struct Case {
    const char* input;
    const char* resolved;  // resolveSupportedUILanguage; normalizedUILanguage gives en-US for ""
  };
  // A script outranks the region: "zh-Hans-HK" gives zh-Hans, while "zh-HK" is a tag of its own. A
  // region without a tag falls back to the language, so "de-LI" gives "de" but "de-AT" stays. An
  // encoding suffix costs the region: "fr_CA.UTF-8" gives "fr" although fr-CA is supported.
  const Case cases[] = {
      {"zh_CN", "zh-Hans"},
      {"zh-CN", "zh-Hans"},
      {"zh-Hans-CN", "zh-Hans"},
      {"zh-SG", "zh-Hans"},
      {"zh_TW", "zh-Hant"},
      {"zh-Hant-HK", "zh-Hant"},
      {"zh-HK", "zh-HK"},
      {"zh-Hans-HK", "zh-Hans"},
      {"zh", "zh-Hans"},
      {"en_us", "en-US"},
      {"EN", "en"},
      {"es-ES", "es"},
      {"es_419", "es-419"},
      {"sr-Latn-RS", "sr"},
      {"fil-PH", "fil"},
      {"nb-NO", "nb"},
      {"no", ""},
      {"xx", ""},
      {"", ""},
      {" - -- _ ", ""},
      {"  pt_br ", "pt-BR"},
      {"de-AT", "de-AT"},
      {"de-LI", "de"},
      {"fr_CA.UTF-8", "fr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("input \"") + c.input + "\"");
    EXPECT_EQ(resolveSupportedUILanguage(QString::fromUtf8(c.input)),
              QString::fromUtf8(c.resolved));
    // The first character is zero for an empty expected tag. So "no", which resolves to nothing,
    // must normalise to en-US, while "de-LI" must give "de" from both functions.
    const QString normalized =
        *c.resolved ? QString::fromUtf8(c.resolved) : QStringLiteral("en-US");
    EXPECT_EQ(normalizedUILanguage(QString::fromUtf8(c.input)), normalized);
  }
  EXPECT_EQ(defaultUILanguage(), "en-US");
  EXPECT_TRUE(isBuiltInEnglishLanguage("EN-gb"));
  // The language part has to match as a whole; a beginning of "en" is not enough.
  EXPECT_FALSE(isBuiltInEnglishLanguage("eng"));
  EXPECT_TRUE(isListedLanguage("ar az be", "az"));
  // "a" begins two entries but is none of them, so the list is compared by whole words.
  EXPECT_FALSE(isListedLanguage("ar az be", "a"));
}

TEST(UILanguage, LayoutDirection) {
  EXPECT_EQ(uiLayoutDirection("ur-PK"), Qt::RightToLeft);  // no UI language, but its locale mirrors
  EXPECT_EQ(uiLayoutDirection("fa"), Qt::RightToLeft);
  EXPECT_EQ(uiLayoutDirection(" he_IL "), Qt::RightToLeft);
  EXPECT_EQ(uiLayoutDirection("ar-EG"), Qt::RightToLeft);
  EXPECT_EQ(uiLayoutDirection("de"), Qt::LeftToRight);
  EXPECT_EQ(uiLayoutDirection("xx"), Qt::LeftToRight);
}

// The 85 tags, as the catalogue names the resources must hold.
QStringList supportedTags() {
  return QStringLiteral(
             "ar az be bg ca cs cy da de el en es et eu fa fi fil fr gl he hi hr hu hy id it ja "
             "ka kk km ko ky lo lt lv mk ml mn ms my nb ne nl pa pl pt ro ru sk sl sq sr sv sw "
             "th tr uk vi ar-AE ar-EG ar-SA de-AT de-CH en-AU en-CA en-GB en-IN en-NZ en-US "
             "es-419 es-AR es-CL es-CO es-MX es-PE fr-BE fr-CA fr-CH nl-BE pt-BR pt-PT zh-Hans "
             "zh-Hant zh-HK zh-MO")
      .split(' ');
}

TEST(UILanguage, ResourcesHoldOneCataloguePerTag) {
  QStringList expected;
  // Each tag must resolve to itself, or its catalogue could not be reached under that name. File
  // names use underscores: zh-Hans becomes ":/i18n/velto_zh_Hans.qm". The tag is copied because
  // replace() edits in place.
  for (const QString& tag : supportedTags()) {
    EXPECT_EQ(resolveSupportedUILanguage(tag), tag) << tag.toStdString();
    expected.append(QStringLiteral(":/i18n/velto_%1.qm").arg(QString(tag).replace('-', '_')));
  }
  ASSERT_EQ(expected.size(), 85);
  // The list above puts bare languages before regional tags, whereas the result is compared
  // element by element in sorted order. A surplus catalogue fails this comparison too.
  expected.sort();
  EXPECT_EQ(translationCatalogues(), expected);
}

class TranslationManagerTest : public ::testing::Test {
 protected:
  // Passing n fills %n and lets the installed catalogue pick the plural form. The lookup happens
  // at each call, so it follows the language loaded at that moment.
  QString shellPlural(int n) {
    return QCoreApplication::translate("VeltoAppShell", "Custom split rules updated (%n rule(s))",
                                       nullptr, n);
  }
};

TEST_F(TranslationManagerTest, EnglishInstallsNothingAndOthersTheirCatalogue) {
  TranslationManager manager;
  EXPECT_TRUE(manager.load("en_GB"));
  EXPECT_EQ(manager.currentLanguage(), "en-GB");
  EXPECT_EQ(TrayMenuText::killSwitch(), "Kill Switch");

  // No German catalogue exists for the region DE, so the manager has to report the tag it resolved
  // to, not the one it was given.
  EXPECT_TRUE(manager.load("de-DE"));
  EXPECT_EQ(manager.currentLanguage(), "de");
  EXPECT_EQ(TrayMenuText::killSwitch(), "Notschalter");
  // The "%2" inside the argument must come through untouched.
  EXPECT_EQ(TrayMenuText::connectingTo("Tokyo %2"),
            "Velto: Verbindung mit Tokyo %2 wird aufgebaut...");
  EXPECT_EQ(TrayMenuText::modeLine("Direkt"), "Modus: Direkt");
  EXPECT_EQ(shellPlural(1), "Eigene Split-Regeln aktualisiert (1 Regel)");
  EXPECT_EQ(shellPlural(3), "Eigene Split-Regeln aktualisiert (3 Regeln)");

  EXPECT_TRUE(manager.load("ar"));
  EXPECT_EQ(manager.currentLanguage(), "ar");
  EXPECT_EQ(TrayMenuText::mode(), QString::fromUtf8("الوضع"));
  // Arabic has a form of its own for two, which spells the number out, so no digit appears.
  EXPECT_EQ(shellPlural(2), QString::fromUtf8("تم تحديث قواعد التقسيم (قاعدتان)"));

  // Back to English removes the catalogue again.
  EXPECT_TRUE(manager.load("en"));
  EXPECT_EQ(TrayMenuText::killSwitch(), "Kill Switch");

  // A language whose catalogue carries nothing of these texts still installs and shows English.
  EXPECT_TRUE(manager.load("fr"));
  EXPECT_EQ(manager.currentLanguage(), "fr");
  EXPECT_EQ(TrayMenuText::killSwitch(), "Kill Switch");
}

TEST_F(TranslationManagerTest, MissingCatalogueReportsEnglish) {
  testing::TempDir empty;
  // The second argument makes the manager look for catalogues in an empty directory instead of the
  // resources.
  TranslationManager manager(nullptr, QString::fromStdString(empty.path().string()));
  EXPECT_FALSE(manager.load("de"));
  // After a failed load the reported language is the default and not the one requested, matching
  // the English texts on screen.
  EXPECT_EQ(manager.currentLanguage(), "en-US");
  EXPECT_EQ(TrayMenuText::killSwitch(), "Kill Switch");
  // English needs no catalogue, so it loads from anywhere.
  EXPECT_TRUE(manager.load("en-AU"));
  EXPECT_EQ(manager.currentLanguage(), "en-AU");
}

TEST_F(TranslationManagerTest, DestructionRemovesTheCatalogue) {
  {
    // The inner scope ends the manager's life before the last check, which then expects the
    // English text back.
    TranslationManager manager;
    ASSERT_TRUE(manager.load("de"));
    EXPECT_EQ(TrayMenuText::killSwitch(), "Notschalter");
  }
  EXPECT_EQ(TrayMenuText::killSwitch(), "Kill Switch");
}

TEST(SystemUILanguage, FollowsTheLocaleOfTheProcess) {
  struct Case {
    const char* environment;
    const char* expected;
  };
  // LANGUAGE is preferred to LANG, and LC_ALL overrides LANG; the plain "C" locale gives the
  // default language.
  const Case cases[] = {
      {"LANGUAGE=fr LANG=de_DE.UTF-8", "fr"},
      {"LANG=pt_BR.UTF-8", "pt-BR"},
      {"LANG=zh_TW.UTF-8", "zh-Hant"},
      {"LANG=C", "en-US"},
      {"LC_ALL=ar_EG.UTF-8 LANG=de_DE.UTF-8", "ar-EG"},
  };
  testing::TempDir dir;
  // Resolved here and not in the child: once env runs, /proc/self/exe names env itself.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment);
    // A file per case, so the answer of an earlier child cannot be mistaken for this one's.
    const std::string out = (dir / ("lang" + std::to_string(n++))).string();
    // The inherited locale variables are removed first, so the machine's own settings do not
    // decide a case.
    std::vector<std::string> argv = {"env", "-u",          "LANGUAGE", "-u",  "LC_ALL",
                                     "-u",  "LC_MESSAGES", "-u",       "LANG"};
    // Split at the blanks, since env expects each assignment as an argument of its own.
    std::istringstream assignments(c.environment);
    for (std::string a; assignments >> a;) argv.push_back(a);
    // Role and argument make the new process take the child branch at the top; the program comes
    // last because env treats what follows the assignments as the command.
    argv.insert(argv.end(), {"VELTO_TEST_ROLE=gui-system-language", "VELTO_TEST_ARG=" + out, self});
    const pid_t pid = testing::Spawn(argv);
    // Waiting for the exit also ensures that the file is complete before it is read.
    ASSERT_EQ(testing::WaitExit(pid), 0);
    std::ifstream in(out);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace velto::gui
