// The per-user preferences over a real INI file: the key table's reads and normalisation, the
// recent lists' caps, several objects over one file, and a store that cannot be written (its
// folder is a regular file; the tests run as root, so file modes would deny nothing).
#include <QFile>
#include <QSettings>
#include <QStringList>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gui/prefs/gui_preferences.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace velto::gui {
namespace {

// Sets the appearance to dark and exits: the file must land where Qt's rule puts it for the
// XDG_CONFIG_HOME the child was started with.
[[maybe_unused]] const bool kWriteChild = [] {
  if (!testing::ChildArg("gui-prefs-write")) return false;
  GuiPreferences prefs;
  _exit(prefs.setAppearance(" DARK ") ? 0 : 1);
}();

QStringList warnings;
void captureWarnings(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtWarningMsg) warnings.append(text);
}

class GuiPreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope,
                       QString::fromStdString(dir_.path().string()));
    warnings.clear();
  }
  // A second view of the same file, for writing what an earlier program left and reading back.
  std::unique_ptr<QSettings> store() {
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, "VeltoVPN",
                                       "Velto");
  }
  std::string iniPath() const { return (dir_ / "VeltoVPN" / "Velto.ini").string(); }

  testing::TempDir dir_;
};

TEST_F(GuiPreferencesTest, FileFollowsXdgConfigHome) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const pid_t pid = testing::Spawn(
      {"env", "XDG_CONFIG_HOME=" + dir_.path().string(), "VELTO_TEST_ROLE=gui-prefs-write", self});
  ASSERT_EQ(testing::WaitExit(pid), 0);
  std::ifstream in(iniPath());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("appearance=dark"), std::string::npos) << text.str();
}

TEST_F(GuiPreferencesTest, DefaultsAndNormalisedReads) {
  GuiPreferences prefs;
  EXPECT_EQ(prefs.appearance(), "system");
  EXPECT_TRUE(prefs.showVPNIP());
  EXPECT_TRUE(prefs.showWindowOnLaunch());
  EXPECT_FALSE(prefs.launchAtLogin());
  EXPECT_EQ(prefs.lastEffectiveLanguage(), "");
  EXPECT_FALSE(prefs.recentNodesCleared());

  struct Appearance {
    const char* stored;
    const char* read;
  };
  for (const Appearance& a : {Appearance{" Dark ", "dark"}, Appearance{"blue", "system"},
                              Appearance{"LIGHT", "light"}, Appearance{"", "system"}}) {
    store()->setValue("appearance", a.stored);
    EXPECT_EQ(prefs.appearance(), a.read) << a.stored;
  }
  EXPECT_TRUE(prefs.setAppearance("LIGHT"));
  EXPECT_EQ(store()->value("appearance").toString(), "light");
  EXPECT_TRUE(prefs.setAppearance("sepia"));
  EXPECT_EQ(store()->value("appearance").toString(), "system");

  EXPECT_TRUE(prefs.setShowVPNIP(false));
  EXPECT_TRUE(prefs.setShowWindowOnLaunch(false));
  EXPECT_TRUE(prefs.setLaunchAtLogin(true));
  EXPECT_FALSE(store()->value("vpn/showIP").toBool());
  EXPECT_FALSE(store()->value("window/showOnLaunch").toBool());
  EXPECT_TRUE(store()->value("window/launchAtLogin").toBool());

  prefs.setLastEffectiveLanguage(" zh_CN ");
  EXPECT_EQ(store()->value("language/lastEffective").toString(), "zh-Hans");
  // The same language again (every start records it) leaves the file as it is: QSettings
  // replaces the file on a write, so its inode tells.
  struct stat before {};
  ASSERT_EQ(::stat(iniPath().c_str(), &before), 0);
  prefs.setLastEffectiveLanguage("zh-Hans");
  struct stat after {};
  ASSERT_EQ(::stat(iniPath().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  prefs.setLastEffectiveLanguage("klingon");
  EXPECT_EQ(prefs.lastEffectiveLanguage(), "en-US");
  prefs.setLastEffectiveLanguage("  ");
  EXPECT_FALSE(store()->contains("language/lastEffective"));
}

TEST_F(GuiPreferencesTest, UpdateCheckRecordBelongsToOneVersion) {
  GuiPreferences prefs;
  const UpdateCheckRecord record{100, 200, 300, 10203, true};
  EXPECT_FALSE(prefs.setUpdateCheckRecord("  ", record));
  EXPECT_FALSE(store()->contains("update/currentVersion"));

  EXPECT_TRUE(prefs.setUpdateCheckRecord(" 1.2.3 ", record));
  EXPECT_EQ(store()->value("update/currentVersion").toString(), "1.2.3");
  EXPECT_EQ(prefs.updateCheckRecord("1.2.3"), record);
  EXPECT_EQ(prefs.updateCheckRecord(" 1.2.3"), record);
  EXPECT_EQ(prefs.updateCheckRecord("1.2.4"), UpdateCheckRecord{});
  EXPECT_EQ(prefs.updateCheckRecord(""), UpdateCheckRecord{});
  store()->setValue("update/currentVersion", "1.2.4");
  EXPECT_EQ(prefs.updateCheckRecord("1.2.3"), UpdateCheckRecord{});
}

TEST_F(GuiPreferencesTest, RecentSearchesAreCappedFromTheFirst32) {
  QStringList stored;
  stored << " alpha "
         << "alpha"
         << ""
         << "   "
         << "Alpha";
  for (int i = stored.size(); i < 40; ++i) stored << QStringLiteral("s%1").arg(i);
  store()->setValue("vpn/recentSearches", stored);
  GuiPreferences prefs;
  EXPECT_EQ(prefs.recentSearches(),
            QStringList({"alpha", "Alpha", "s5", "s6", "s7", "s8", "s9", "s10"}));

  // Only the first 32 entries count: 30 blanks then three texts leave two.
  QStringList mostlyBlank(30, " ");
  mostlyBlank << "x"
              << "y"
              << "z";
  store()->setValue("vpn/recentSearches", mostlyBlank);
  GuiPreferences fresh;
  EXPECT_EQ(fresh.recentSearches(), QStringList({"x", "y"}));

  // A list equal to the cached one writes nothing, so a change made meanwhile stays.
  store()->setValue("vpn/recentSearches", QStringList{"elsewhere"});
  EXPECT_TRUE(fresh.setRecentSearches({" x", "y "}));
  EXPECT_EQ(store()->value("vpn/recentSearches").toStringList(), QStringList{"elsewhere"});
  EXPECT_TRUE(fresh.setRecentSearches({"new", "x", "new"}));
  EXPECT_EQ(store()->value("vpn/recentSearches").toStringList(), QStringList({"new", "x"}));
  EXPECT_TRUE(fresh.clearRecentSearches());
  EXPECT_TRUE(fresh.recentSearches().isEmpty());
  EXPECT_TRUE(fresh.clearRecentSearches());
}

TEST_F(GuiPreferencesTest, RecentNodesAreCappedAndNormalised) {
  {
    auto s = store();
    s->beginWriteArray("vpn/recentNodes", 30);
    for (int i = 0; i < 30; ++i) {
      s->setArrayIndex(i);
      // Entries 0..2 are faulty in turn; 20 and later lie beyond the 20 that are read.
      s->setValue("id", i == 0 ? QString(" ") : QStringLiteral(" n%1 ").arg(i == 2 ? 1 : i));
      s->setValue("label", i == 1 ? QString("  ") : QStringLiteral(" Node %1 ").arg(i));
      s->setValue("flagCode", QStringLiteral("DE "));
    }
    s->endArray();
  }
  GuiPreferences prefs;
  const QList<RecentNode> expected = {{"n1", "n1", "de"},
                                      {"n3", "Node 3", "de"},
                                      {"n4", "Node 4", "de"},
                                      {"n5", "Node 5", "de"},
                                      {"n6", "Node 6", "de"}};
  EXPECT_EQ(prefs.recentNodes(), expected);

  // Only 20 entries are read: 19 duplicates of one id then fresh ones leave the one.
  {
    auto s = store();
    s->remove("vpn/recentNodes");
    s->beginWriteArray("vpn/recentNodes", 30);
    for (int i = 0; i < 30; ++i) {
      s->setArrayIndex(i);
      s->setValue("id", i < 20 ? QString("same") : QStringLiteral("late%1").arg(i));
    }
    s->endArray();
  }
  GuiPreferences capped;
  EXPECT_EQ(capped.recentNodes(), (QList<RecentNode>{{"same", "same", ""}}));

  QList<RecentNode> seven;
  for (int i = 0; i < 7; ++i) seven.append({QStringLiteral("id%1").arg(i), "", "FR"});
  EXPECT_TRUE(capped.setRecentNodes(seven));
  EXPECT_EQ(capped.recentNodes().size(), 5);
  GuiPreferences reread;
  EXPECT_EQ(reread.recentNodes(), capped.recentNodes());
  EXPECT_EQ(reread.recentNodes()[4], (RecentNode{"id4", "id4", "fr"}));
}

TEST_F(GuiPreferencesTest, ClearingEmptyRecentNodesStillMarksThemCleared) {
  GuiPreferences prefs;
  ASSERT_TRUE(prefs.recentNodes().isEmpty());
  EXPECT_TRUE(prefs.clearRecentNodes());
  EXPECT_TRUE(store()->value("vpn/recentNodesCleared").toBool());
  EXPECT_TRUE(prefs.recentNodesCleared());
}

TEST_F(GuiPreferencesTest, TwoObjectsOverOneFile) {
  GuiPreferences first;
  GuiPreferences second;
  EXPECT_TRUE(first.recentSearches().isEmpty());  // loaded now, once
  EXPECT_TRUE(second.setRecentSearches({"tokyo"}));
  EXPECT_TRUE(second.setAppearance("dark"));
  EXPECT_EQ(first.appearance(), "dark");          // plain getters read the store each time
  EXPECT_TRUE(first.recentSearches().isEmpty());  // the recent lists do not
  GuiPreferences third;
  EXPECT_EQ(third.recentSearches(), QStringList{"tokyo"});
}

TEST_F(GuiPreferencesTest, UnwritableStoreReportsEverySetter) {
  // The folder the INI file would go in is a regular file.
  std::ofstream(dir_ / "VeltoVPN") << "not a folder";
  GuiPreferences prefs;
  qInstallMessageHandler(captureWarnings);
  const QString expected =
      QStringLiteral("GuiPreferences: failed to persist settings, status QSettings::AccessError");

  EXPECT_FALSE(prefs.setAppearance("dark"));
  EXPECT_FALSE(prefs.setShowVPNIP(false));
  EXPECT_TRUE(prefs.showVPNIP());  // the earlier value is back
  EXPECT_FALSE(prefs.setShowWindowOnLaunch(false));
  EXPECT_FALSE(prefs.setLaunchAtLogin(true));
  EXPECT_FALSE(prefs.setUpdateCheckRecord("1.0.0", {1, 2, 3, 4, false}));
  EXPECT_FALSE(prefs.setRecentSearches({"a", "b"}));
  EXPECT_EQ(prefs.recentSearches(), QStringList({"a", "b"}));  // kept in memory
  EXPECT_FALSE(prefs.clearRecentSearches());
  EXPECT_EQ(prefs.recentSearches(), QStringList({"a", "b"}));  // restored
  EXPECT_FALSE(prefs.setRecentNodes({{"n1", "One", "de"}}));
  EXPECT_FALSE(prefs.clearRecentNodes());
  EXPECT_EQ(prefs.recentNodes(), (QList<RecentNode>{{"n1", "One", "de"}}));
  EXPECT_FALSE(prefs.recentNodesCleared());  // restored with the list
  prefs.setLastEffectiveLanguage("de");      // reports nothing, but warns
  qInstallMessageHandler(nullptr);

  ASSERT_FALSE(warnings.isEmpty());
  for (const QString& w : warnings) EXPECT_EQ(w, expected);
  // Nine reporting setters; the two restoring clears warn twice; the language once.
  EXPECT_EQ(warnings.size(), 12);
}

}  // namespace
}  // namespace velto::gui
