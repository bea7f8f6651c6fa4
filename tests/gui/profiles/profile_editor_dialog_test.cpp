// The profile editor: the file load, the import sources, and the edit flow with its content
// reads and mutation answers, driven through the callbacks the profiles pane installs.
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "gui/profiles/profile_editor_dialog.h"
#include "gui/profiles/profile_region_combo.h"
#include "gui/profiles/profile_text_edit.h"
#include "support/gui/profile_fixtures.h"
#include "support/gui/qstring_printer.h"

namespace velto::gui {
namespace {

using testing::gui::contentOf;
using testing::gui::profileOf;

struct Sent {
  ProfileOperation operation;
  ProfileInfo profile;
  QString content;
  QString revision;
};

// The editor as the pane opens it, with its three callbacks recorded.
struct Editor {
  Editor(ProfileOperation operation, const ProfileInfo& profile)
      : dialog(new ProfileEditorDialog(operation, profile, &host)) {
    dialog->setSubmitMutation([this](ProfileOperation op, const ProfileInfo& p,
                                     const QString& content, const QString& revision) {
      sent.push_back({op, p, content, revision});
    });
    dialog->setRequestContent([this](const QString& token, const QString& id) {
      tokens.append(token);
      ids.append(id);
    });
    dialog->setRequestRefresh([this] { ++refreshes; });
    dialog->open();
  }
  ~Editor() { delete dialog.data(); }

  template <typename T>
  T* child(const char* name) const {
    T* w = dialog->findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QLineEdit* name() const { return child<QLineEdit>("VeltoProfileName"); }
  QLineEdit* tags() const { return child<QLineEdit>("VeltoProfileTags"); }
  QPushButton* submit() const { return child<QPushButton>("VeltoProfileSubmit"); }
  QLabel* error() const { return child<QLabel>("VeltoProfileError"); }
  QString errorText() const { return error()->isVisibleTo(dialog) ? error()->text() : QString(); }
  ProfileTextEdit* original() const { return child<ProfileTextEdit>("VeltoProfileOriginalText"); }
  QTabBar* sections() const { return child<QTabBar>("VeltoProfileEditSections"); }
  void save() const { submit()->click(); }
  // Opens "Configuration Text" and answers the read with this text.
  void load(const ProfileInfo& profile, const QString& text, const QString& revision) {
    sections()->setCurrentIndex(1);
    ASSERT_FALSE(tokens.isEmpty());
    dialog->handleProfileContent(tokens.last(), contentOf(profile, text, revision), QString());
  }

  QWidget host;
  QPointer<ProfileEditorDialog> dialog;
  std::vector<Sent> sent;
  QStringList tokens;
  QStringList ids;
  int refreshes = 0;
};

const ProfileInfo kOffice = profileOf("p1", "Office", "wireguard", "de", {"work", "eu"});

void writeEditorFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
}

TEST(ProfileEditor, FileLoadTable) {
  QTemporaryDir dir;
  writeEditorFile(dir.filePath("exact.conf"), QByteArray(1048576, 'a'));
  writeEditorFile(dir.filePath("over.conf"), QByteArray(1048577, 'a'));
  writeEditorFile(dir.filePath("bom.json"), "\xEF\xBB\xBF{}");
  writeEditorFile(dir.filePath("utf16.conf"), QByteArray("\xFF\xFE{\0}\0", 6));
  writeEditorFile(dir.filePath("latin1.conf"), "caf\xE9");
  writeEditorFile(dir.filePath("nul.conf"), QByteArray("a\0b", 3));
  struct Row {
    QString path;
    QString error;
    QString label;
  };
  const std::vector<Row> rows = {
      {dir.filePath("exact.conf"), "", "exact.conf"},
      {dir.filePath("over.conf"), "Profile content must not exceed 1 MiB.", "No file selected"},
      {dir.filePath("bom.json"), "", "bom.json"},
      {dir.filePath("utf16.conf"), "Profile content must be UTF-8 text.", "No file selected"},
      {dir.filePath("latin1.conf"), "Profile content must be UTF-8 text.", "No file selected"},
      {dir.filePath("nul.conf"), "Profile content must be UTF-8 text.", "No file selected"},
      {dir.path(), "Could not read the selected file.", "No file selected"},
      {"/dev/null", "Could not read the selected file.", "No file selected"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path.toStdString());
    Editor e(ProfileOperation::Import, {});
    e.dialog->loadFile(row.path);
    EXPECT_EQ(e.errorText(), row.error);
    QLabel* label = e.child<QPushButton>("VeltoProfileChooseFile")
                        ->parentWidget()
                        ->findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), row.label);
    e.name()->setText("Named");
    e.save();
    if (row.error.isEmpty()) {
      ASSERT_EQ(e.sent.size(), 1u);
      EXPECT_EQ(e.sent[0].operation, ProfileOperation::Import);
      if (row.path.endsWith("bom.json")) EXPECT_EQ(e.sent[0].content, "{}");
      if (row.path.endsWith("exact.conf")) EXPECT_EQ(e.sent[0].content.size(), 1048576);
    } else {
      EXPECT_TRUE(e.sent.empty());
      EXPECT_EQ(e.errorText(), "Choose a non-empty profile file.");
    }
  }
}

TEST(ProfileEditor, FileNamesAndTheTwoSources) {
  QTemporaryDir dir;
  writeEditorFile(dir.filePath("vpn.conf"), "[Interface]\n");
  writeEditorFile(dir.filePath("home.v2.json"), "{}\n");
  writeEditorFile(dir.filePath("bad.conf"), "\xFF");
  Editor e(ProfileOperation::Import, {});
  EXPECT_EQ(e.dialog->objectName(), "VeltoProfileDialog");
  EXPECT_EQ(e.dialog->windowTitle(), "Import Profile");
  EXPECT_EQ(e.submit()->text(), "Import");
  // Through the file chooser, as the user picks a file.
  e.child<QPushButton>("VeltoProfileChooseFile")->click();
  auto* picker = e.dialog->findChild<QFileDialog*>("VeltoProfileFilePicker");
  ASSERT_NE(picker, nullptr);
  EXPECT_EQ(picker->fileMode(), QFileDialog::ExistingFile);
  emit picker->fileSelected(dir.filePath("vpn.conf"));
  picker->close();
  EXPECT_EQ(e.name()->text(), "vpn");
  e.dialog->loadFile(dir.filePath("home.v2.json"));
  EXPECT_EQ(e.name()->text(), "home.v2");
  // A failed read keeps the name, the next good one still counts it as filled in.
  e.dialog->loadFile(dir.filePath("bad.conf"));
  EXPECT_EQ(e.name()->text(), "home.v2");
  e.dialog->loadFile(dir.filePath("vpn.conf"));
  EXPECT_EQ(e.name()->text(), "vpn");
  e.name()->setText("Mine");
  e.dialog->loadFile(dir.filePath("home.v2.json"));
  EXPECT_EQ(e.name()->text(), "Mine");

  // Each source keeps its own name.
  auto* sources = e.child<QTabBar>("VeltoProfileImportSource");
  sources->setCurrentIndex(1);
  EXPECT_EQ(e.name()->text(), "");
  e.name()->setText("Typed");
  sources->setCurrentIndex(0);
  EXPECT_EQ(e.name()->text(), "Mine");
  sources->setCurrentIndex(1);
  EXPECT_EQ(e.name()->text(), "Typed");

  // The Text source: empty text, then text, with the fields read.
  e.save();
  EXPECT_EQ(e.errorText(), "Enter the profile configuration.");
  auto* text = e.child<ProfileTextEdit>("VeltoProfileImportText");
  EXPECT_EQ(text->layoutDirection(), Qt::LeftToRight);
  EXPECT_FALSE(text->acceptDrops());
  text->insertPreservingSeparators("[Interface]\rMTU = 1\n");
  e.child<QComboBox>("VeltoProfileRegion")->setCurrentIndex(
      e.child<QComboBox>("VeltoProfileRegion")->findData("jp"));
  e.tags()->setText(" a, ,b ,, c ");
  e.name()->setText("   ");
  e.save();
  EXPECT_EQ(e.errorText(), "Enter a profile name.");
  EXPECT_TRUE(e.sent.empty());
  e.name()->setText(" Typed ");
  e.save();
  ASSERT_EQ(e.sent.size(), 1u);
  EXPECT_EQ(e.sent[0].operation, ProfileOperation::Import);
  EXPECT_EQ(e.sent[0].profile.name, "Typed");
  EXPECT_EQ(e.sent[0].profile.region, "jp");
  EXPECT_EQ(e.sent[0].profile.tags, QStringList({"a", "b", "c"}));
  EXPECT_EQ(e.sent[0].content, "[Interface]\rMTU = 1\n");
  EXPECT_EQ(e.sent[0].revision, "");
  EXPECT_TRUE(e.dialog->isBusy());
  EXPECT_FALSE(e.submit()->isEnabled());
}

TEST(ProfileEditor, OversizedPasteShowsTheLimit) {
  Editor e(ProfileOperation::Import, {});
  e.child<QTabBar>("VeltoProfileImportSource")->setCurrentIndex(1);
  auto* text = e.child<ProfileTextEdit>("VeltoProfileImportText");
  QGuiApplication::clipboard()->setText(QString(1048577, u'a'));
  text->paste();
  EXPECT_EQ(e.errorText(), "Profile content must not exceed 1 MiB.");
  EXPECT_EQ(text->wholeText(), "");
}

TEST(ProfileEditor, SavesWithoutTheText) {
  {  // nothing changed: closes, nothing sent
    Editor e(ProfileOperation::UpdateMetadata, kOffice);
    EXPECT_EQ(e.dialog->windowTitle(), "Edit Profile");
    EXPECT_EQ(e.submit()->text(), "Save");
    EXPECT_EQ(e.tags()->text(), "work, eu");
    e.save();
    EXPECT_TRUE(e.sent.empty());
    EXPECT_TRUE(e.tokens.isEmpty());
    EXPECT_EQ(e.dialog->result(), QDialog::Accepted);
  }
  {  // only the tags: operation 1 with empty content
    Editor e(ProfileOperation::UpdateMetadata, kOffice);
    e.tags()->setText("work");
    e.save();
    ASSERT_EQ(e.sent.size(), 1u);
    EXPECT_EQ(e.sent[0].operation, ProfileOperation::UpdateMetadata);
    EXPECT_EQ(e.sent[0].profile.tags, QStringList({"work"}));
    EXPECT_EQ(e.sent[0].profile.id, "p1");
    EXPECT_EQ(e.sent[0].profile.metadataVersion, "1");
    EXPECT_EQ(e.sent[0].content, "");
    EXPECT_EQ(e.sent[0].revision, "");
  }
}

TEST(ProfileEditor, SavesAfterTheTextWasRead) {
  struct Row {
    const char* name;
    QString stored;
    QString shown;
    QString newName;     // empty: unchanged
    QString appended;    // typed at the end of the text; empty: unedited
    bool sent;
    ProfileOperation operation;
    QString content;
    QString revision;
  };
  const std::vector<Row> rows = {
      {"unchanged", "a\nb", "a\nb", "", "", false, {}, "", ""},
      {"name only: metadata, no revision", "a\nb", "a\nb", "Home", "", true,
       ProfileOperation::UpdateMetadata, "", ""},
      {"text changed: content with the held revision", "a\nb", "a\nb", "", "c", true,
       ProfileOperation::UpdateContent, "a\nbc", "rev-1"},
      {"carriage returns only, unedited, are not sent", "a\rb\r", "a\rb\r", "", "", false, {}, "",
       ""},
      {"carriage returns are kept when edited", "a\rb\r", "a\rb\r", "", "c", true,
       ProfileOperation::UpdateContent, "a\rb\rc", "rev-1"},
      {"CRLF shows LF and is saved with LF", "a\r\nb\r\n", "a\nb\n", "", "c", true,
       ProfileOperation::UpdateContent, "a\nb\nc", "rev-1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Editor e(ProfileOperation::UpdateMetadata, kOffice);
    // "Configuration Text" without the text: Save disabled and one request.
    e.sections()->setCurrentIndex(1);
    EXPECT_FALSE(e.submit()->isEnabled());
    ASSERT_EQ(e.tokens.size(), 1);
    EXPECT_EQ(e.ids, QStringList({"p1"}));
    EXPECT_EQ(e.child<QWidget>("VeltoProfileOriginalStatusPage")
                  ->findChild<QLabel*>()
                  ->text(),
              "Reading configuration text...");
    e.sections()->setCurrentIndex(0);
    e.sections()->setCurrentIndex(1);
    EXPECT_EQ(e.tokens.size(), 1);  // one request at a time
    e.dialog->handleProfileContent(e.tokens[0], contentOf(kOffice, row.stored, "rev-1"), "");
    EXPECT_TRUE(e.submit()->isEnabled());
    EXPECT_EQ(e.original()->wholeText(), row.shown);
    // The load itself cannot be undone.
    EXPECT_FALSE(e.original()->document()->isUndoAvailable());
    if (!row.newName.isEmpty()) e.name()->setText(row.newName);
    if (!row.appended.isEmpty()) {
      e.original()->moveCursor(QTextCursor::End);
      QTest::keyClicks(e.original(), row.appended);
    }
    e.save();
    if (!row.sent) {
      EXPECT_TRUE(e.sent.empty());
      EXPECT_EQ(e.dialog->result(), QDialog::Accepted);
      continue;
    }
    ASSERT_EQ(e.sent.size(), 1u);
    EXPECT_EQ(e.sent[0].operation, row.operation);
    EXPECT_EQ(e.sent[0].content, row.content);
    EXPECT_EQ(e.sent[0].revision, row.revision);
  }
}

TEST(ProfileEditor, EmptiedTextIsRefused) {
  Editor e(ProfileOperation::UpdateMetadata, kOffice);
  e.load(kOffice, "x = 1", "rev-1");
  e.original()->selectAll();
  QTest::keyClick(e.original(), Qt::Key_Space);
  e.sections()->setCurrentIndex(0);
  e.save();
  EXPECT_TRUE(e.sent.empty());
  EXPECT_EQ(e.errorText(), "Enter non-empty configuration text up to 1 MiB.");
  EXPECT_EQ(e.sections()->currentIndex(), 1);
}

TEST(ProfileEditor, ContentAnswers) {
  {  // another token is ignored; then an empty revision shows the status and Retry
    Editor e(ProfileOperation::UpdateMetadata, kOffice);
    e.sections()->setCurrentIndex(1);
    auto* retry = e.child<QPushButton>("VeltoProfileContentRetry");
    QLabel* status = e.child<QWidget>("VeltoProfileOriginalStatusPage")->findChild<QLabel*>();
    e.dialog->handleProfileContent("other", contentOf(kOffice, "x", "r"), "");
    e.dialog->handleProfileContent("", contentOf(kOffice, "x", "r"), "");
    EXPECT_EQ(status->text(), "Reading configuration text...");
    EXPECT_FALSE(e.submit()->isEnabled());
    e.dialog->handleProfileContent(e.tokens[0], contentOf(kOffice, "", ""), "read timed out");
    EXPECT_EQ(status->text(), "read timed out");
    EXPECT_TRUE(retry->isVisibleTo(e.dialog));
    retry->click();
    ASSERT_EQ(e.tokens.size(), 2);
    EXPECT_NE(e.tokens[1], e.tokens[0]);
    EXPECT_FALSE(retry->isVisibleTo(e.dialog));
    e.dialog->handleProfileContent(e.tokens[0], contentOf(kOffice, "late", "r"), "");
    EXPECT_EQ(status->text(), "Reading configuration text...");
    e.dialog->handleProfileContent(e.tokens[1], contentOf(kOffice, "", ""), "");
    EXPECT_EQ(status->text(), "Could not read the configuration text.");
    EXPECT_EQ(e.refreshes, 0);
  }
  {  // not found: deleted and locked
    Editor e(ProfileOperation::UpdateMetadata, kOffice);
    e.sections()->setCurrentIndex(1);
    EditableProfileContent gone;
    gone.notFound = true;
    e.dialog->handleProfileContent(e.tokens[0], gone, "profile not found");
    EXPECT_EQ(e.errorText(), "This profile was deleted. Close the editor to continue.");
    EXPECT_TRUE(e.dialog->isLocked());
    EXPECT_EQ(e.refreshes, 1);
    e.sections()->setCurrentIndex(0);
    EXPECT_FALSE(e.submit()->isEnabled());
    e.child<QPushButton>("VeltoProfileContentRetry")->click();
    EXPECT_EQ(e.tokens.size(), 1);
  }
  {  // the profile changed before the text was read: locked
    Editor e(ProfileOperation::UpdateMetadata, kOffice);
    ProfileInfo moved = kOffice;
    moved.metadataVersion = "2";
    e.load(moved, "x", "r");
    EXPECT_EQ(e.errorText(),
              "This profile changed. Reopen the editor before editing its configuration.");
    EXPECT_TRUE(e.dialog->isLocked());
    EXPECT_EQ(e.refreshes, 1);
    e.sections()->setCurrentIndex(0);
    EXPECT_FALSE(e.submit()->isEnabled());
    // The fields and Cancel stay usable.
    EXPECT_TRUE(e.name()->isEnabled());
    e.child<QPushButton>("VeltoProfileCancel")->click();
    EXPECT_TRUE(e.dialog.isNull() || !e.dialog->isVisible());
  }
}

TEST(ProfileEditor, MutationAnswers) {
  struct Row {
    const char* name;
    QString message;
    QString shown;
    bool locked;
    int refreshes;
  };
  const std::vector<Row> rows = {
      {"changed meanwhile", "profile changed; reload and try again",
       "profile changed; reload and try again", true, 1},
      {"deleted meanwhile", "profile not found",
       "This profile was deleted. Close the editor to continue.", true, 1},
      {"name taken", "profile name already exists: Home",
       "A profile with this name already exists.", false, 0},
      {"other", "Profile operation failed.", "Profile operation failed.", false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Editor e(ProfileOperation::UpdateMetadata, kOffice);
    e.load(kOffice, "x = 1", "rev-1");
    e.original()->moveCursor(QTextCursor::End);
    QTest::keyClicks(e.original(), "0");
    e.save();
    ASSERT_EQ(e.sent.size(), 1u);
    EXPECT_EQ(e.sent[0].operation, ProfileOperation::UpdateContent);
    // While the save is out, Escape, Cancel and the close button do nothing.
    QTest::keyClick(e.dialog.data(), Qt::Key_Escape);
    e.dialog->reject();
    e.dialog->close();
    ASSERT_FALSE(e.dialog.isNull());
    EXPECT_TRUE(e.dialog->isVisible());
    EXPECT_FALSE(e.submit()->isEnabled());
    e.dialog->handleMutationFinished({}, row.message);
    EXPECT_EQ(e.errorText(), row.shown);
    EXPECT_EQ(e.dialog->isLocked(), row.locked);
    EXPECT_EQ(e.refreshes, row.refreshes);
    EXPECT_EQ(e.submit()->isEnabled(), !row.locked);
    if (QString(row.name) == "name taken") EXPECT_EQ(e.sections()->currentIndex(), 0);
    // A second answer to the same save is ignored, whatever it says.
    e.dialog->handleMutationFinished(kOffice, "");
    ASSERT_FALSE(e.dialog.isNull());
    EXPECT_TRUE(e.dialog->isVisible());
    EXPECT_EQ(e.errorText(), row.shown);
  }
  {  // success closes; a second answer (a failure) finds nothing to do
    Editor e(ProfileOperation::UpdateMetadata, kOffice);
    e.tags()->setText("x");
    e.save();
    e.dialog->handleMutationFinished(kOffice, "");
    EXPECT_EQ(e.dialog->result(), QDialog::Accepted);
    if (e.dialog) e.dialog->handleMutationFinished({}, "late failure");
    if (e.dialog) EXPECT_EQ(e.errorText(), "");
  }
}

TEST(ProfileEditor, Regions) {
  struct Row {
    QString region;
    QString code;
    QString text;
  };
  for (const Row& row : {Row{"", "", "Not specified"}, Row{"de", "de", "DE - Germany"},
                         Row{" DE ", "de", "DE - Germany"}, Row{"zz", "zz", "ZZ"},
                         Row{"xyz", "", "Not specified"}}) {
    SCOPED_TRACE(row.region.toStdString());
    ProfileRegionComboBox box(row.region);
    EXPECT_EQ(box.regionCode(), row.code);
    EXPECT_EQ(box.currentText(), row.text);
    EXPECT_EQ(box.itemText(0), "Not specified");
    EXPECT_EQ(box.maxVisibleItems(), 8);
  }
  // An unknown code stays selected and an unchanged save sends nothing.
  Editor e(ProfileOperation::UpdateMetadata, profileOf("p2", "Lab", "veltosocks", "zz"));
  EXPECT_EQ(e.child<QComboBox>("VeltoProfileRegion")->currentText(), "ZZ");
  e.save();
  EXPECT_TRUE(e.sent.empty());
}

}  // namespace
}  // namespace velto::gui
