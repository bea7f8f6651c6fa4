// The update dialog: its state table row by row, the safe download link, the in-app rule,
// progress, the required offer's exit, the release notes and plain-text labels.
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextBrowser>

#include <gtest/gtest.h>

#include "gui/mainwindow/update_dialog.h"
#include "support/gui/qstring_printer.h"
#include "support/gui/state_fixtures.h"

namespace velto::gui {
namespace {

using namespace ::velto::testing::gui;

// The golden offer made downloadable in the app: its recommended link is the artifact's.
UpdateInfo inAppOffer(bool required = false) {
  // The in-app download needs the recommended link to equal artifactURL;
  // InAppRuleProgressAndStateWords sets another link and the dialog then only opens it.
  UpdateInfo offer = goldenUpdate(required);
  offer.recommended = offer.artifactURL;
  return offer;
}

// Each row gets its own dialog, with the offer set before the download record, so no text,
// property or signal carries over from the row before.
TEST(GuiUpdateDialog, StateTable) {
  struct Row {
    const char* state;
    bool barShown;
    int barMax;  // 0: busy
    const char* status;
    const char* role;
    const char* button;
    bool enabled;
    const char* click;
  };
  // An empty status leaves the label's text unchecked rather than expecting an empty label:
  // downloading builds its text from byte counts and failed from an error message, which
  // InAppRuleProgressAndStateWords covers. An empty click does expect that no signal comes.
  const Row rows[] = {
      {"idle", false, 0, "", "", "Download Update", true, "download"},
      {"checking", true, 0, "Preparing the download...", "muted", "Cancel Download", true,
       "cancel"},
      {"downloading", true, 1000, "", "muted", "Cancel Download", true, "cancel"},
      {"verifying", true, 0, "Verifying the download...", "muted", "Cancel Download", true,
       "cancel"},
      {"canceling", true, 0, "Canceling the download...", "muted", "Canceling...", false, ""},
      {"ready", true, 1000, "Download complete. Opening the installer...", "muted",
       "Opening Installer...", false, ""},
      {"failed", false, 0, "", "error", "Retry Download", true, "download"},
      {"canceled", false, 0, "Download canceled.", "muted", "Retry Download", true, "download"},
  };
  for (const Row& row : rows) {
    UpdateDialog dialog;
    dialog.setUpdateInfo(inAppOffer());
    ASSERT_TRUE(dialog.canDownloadInApp()) << row.state;
    GUIUpdateDownloadInfo info = goldenDownload(row.state);
    ASSERT_TRUE(info.valid) << row.state;
    dialog.setDownloadInfo(info);
    EXPECT_EQ(dialog.progressBar()->isVisibleTo(&dialog), row.barShown) << row.state;
    // The maximum is compared only for a shown bar, so the 0 in the idle, failed and canceled rows
    // does not mean busy.
    if (row.barShown) EXPECT_EQ(dialog.progressBar()->maximum(), row.barMax) << row.state;
    if (*row.status) EXPECT_EQ(dialog.statusLabel()->text(), row.status) << row.state;
    EXPECT_EQ(dialog.statusLabel()->property("veltoRole").toString(), row.role) << row.state;
    EXPECT_EQ(dialog.downloadButton()->text(), row.button) << row.state;
    EXPECT_EQ(dialog.downloadButton()->isEnabled(), row.enabled) << row.state;
    // The spies start after setDownloadInfo, so they count only what follows it. click() does
    // nothing on a disabled button, hence no signal in the canceling and ready rows.
    QSignalSpy download(&dialog, &UpdateDialog::downloadRequested);
    QSignalSpy cancel(&dialog, &UpdateDialog::cancelDownloadRequested);
    dialog.downloadButton()->click();
    const QString clicked = download.count() ? "download" : cancel.count() ? "cancel" : "";
    EXPECT_EQ(clicked, row.click) << row.state;
    const bool idle = QString(row.state) == "idle" || QString(row.state) == "failed" ||
                      QString(row.state) == "canceled";
    EXPECT_EQ(dialog.secondaryButton()->text(), idle ? "Not Now" : "Download in Background")
        << row.state;
  }
}

TEST(GuiUpdateDialog, SafeDownloadLinks) {
  struct Case {
    const char* link;
    bool safe;
  };
  // Outer blanks and the case of the scheme are tolerated. Plain http, a relative path, user data
  // before the host and a fragment each make safeUpdateDownloadUrl return an empty URL, as does an
  // empty link.
  const Case cases[] = {
      {"https://dl.velto.test/VeltoGUI.exe", true},
      {" HTTPS://dl.velto.test/VeltoGUI.exe ", true},
      {"http://dl.velto.test/VeltoGUI.exe", false},
      {"/VeltoGUI.exe", false},
      {"https://user:pw@dl.velto.test/VeltoGUI.exe", false},
      {"https://dl.velto.test/VeltoGUI.exe#x", false},
      {"", false},
  };
  for (const Case& c : cases) {
    UpdateInfo offer = goldenUpdate();
    offer.recommended = c.link;
    EXPECT_EQ(!safeUpdateDownloadUrl(offer).isEmpty(), c.safe) << c.link;
    if (c.safe) continue;
    // Without an in-app download the only action is the link, which is then disabled.
    UpdateDialog dialog;
    dialog.setUpdateInfo(offer);
    EXPECT_FALSE(dialog.canDownloadInApp()) << c.link;
    EXPECT_EQ(dialog.downloadButton()->text(), "Open Download Link") << c.link;
    EXPECT_FALSE(dialog.downloadButton()->isEnabled()) << c.link;
  }
}

TEST(GuiUpdateDialog, InAppRuleProgressAndStateWords) {
  UpdateDialog dialog;
  UpdateInfo other = goldenUpdate();
  // This link is acceptable as a download link, so the button stays enabled, but it opens the link
  // instead of starting a download.
  other.recommended = "https://dl.velto.test/elsewhere.exe";
  dialog.setUpdateInfo(other);
  EXPECT_FALSE(dialog.canDownloadInApp());  // another link than the artifact's
  QSignalSpy page(&dialog, &UpdateDialog::openDownloadPageRequested);
  dialog.downloadButton()->click();
  ASSERT_EQ(page.count(), 1);
  EXPECT_EQ(page[0][0].toUrl(), QUrl("https://dl.velto.test/elsewhere.exe"));

  dialog.setUpdateInfo(inAppOffer());
  GUIUpdateDownloadInfo info = goldenDownload("downloading");
  // With a total of 0 there is no fraction to show: the bar turns busy (maximum 0) and the text
  // leaves out the sizes.
  info.bytesTotal = 0;
  dialog.setDownloadInfo(info);
  EXPECT_EQ(dialog.progressBar()->maximum(), 0);
  EXPECT_EQ(dialog.statusLabel()->text(), "Downloading update...");
  // Three times the announced total would be 3000 on a scale of 1000, so the bar stops at 1000.
  // The text is not capped and still gives both counts, with 1048576 bytes as 1.0 MB.
  info.bytesTotal = 1048576;
  info.bytesDownloaded = 3 * 1048576;
  dialog.setDownloadInfo(info);
  EXPECT_EQ(dialog.progressBar()->value(), 1000);
  EXPECT_EQ(dialog.statusLabel()->text(), "Downloading 3.0 MB of 1.0 MB");
  // The state is trimmed and lower-cased before it is matched, so this one is handled as "failed".
  info.state = "  FAILED ";
  info.errorMessage = "<b>x</b>";
  dialog.setDownloadInfo(info);
  EXPECT_EQ(dialog.downloadState(), "failed");
  EXPECT_EQ(dialog.statusLabel()->text(), "<b>x</b>");
  EXPECT_EQ(dialog.statusLabel()->textFormat(), Qt::PlainText);
  EXPECT_TRUE(dialog.fallbackButton()->isVisibleTo(&dialog));  // retry and the link
  info.errorMessage.clear();
  dialog.setDownloadInfo(info);
  EXPECT_EQ(dialog.statusLabel()->text(), "Could not download the update.");
  // A default-built record has a text of its own, apart from that of a failed download without a
  // message.
  dialog.setDownloadInfo(GUIUpdateDownloadInfo{});
  EXPECT_EQ(dialog.statusLabel()->text(), "Could not read the update download status.");
}

TEST(GuiUpdateDialog, RequiredOfferExitsOnce) {
  UpdateDialog dialog;
  dialog.setUpdateInfo(inAppOffer(true));
  EXPECT_TRUE(dialog.isModal());
  EXPECT_EQ(dialog.secondaryButton()->text(), "Exit Velto");
  QSignalSpy exit(&dialog, &UpdateDialog::exitRequested);
  // Escape normally rejects a QDialog and hides it; a required offer ignores it. The dialog is
  // already visible here without show(), because setUpdateInfo opened it.
  QTest::keyClick(&dialog, Qt::Key_Escape);
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(exit.count(), 0);
  dialog.secondaryButton()->click();
  dialog.secondaryButton()->click();
  EXPECT_EQ(exit.count(), 1);
  // Setting the offer again re-arms the exit, so the next click counts as the second signal. The
  // close that follows belongs to the same offer and adds none.
  dialog.setUpdateInfo(inAppOffer(true));
  dialog.secondaryButton()->click();
  dialog.show();
  dialog.close();  // the title bar's close after it
  EXPECT_EQ(exit.count(), 2);
  dialog.dismiss();
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_FALSE(dialog.isRequired());
}

TEST(GuiUpdateDialog, ReleaseNotesAndPlainLabels) {
  UpdateDialog dialog;
  UpdateInfo offer = goldenUpdate();
  // Entries are trimmed and blank ones dropped, so four entries give two bullets. The tags must
  // come out as typed, because the text is not read as HTML.
  offer.changeLog = {" Faster ", "   ", "", "<i>Fixes</i>"};
  offer.versionCode = "<b>2.0</b>";
  dialog.setUpdateInfo(offer);
  EXPECT_EQ(dialog.releaseNotes()->toPlainText(), "• Faster\n• <i>Fixes</i>");
  EXPECT_TRUE(dialog.versionLabel()->text().contains("<b>2.0</b>"));
  // Going through the dialog's children also covers labels that no accessor returns; the object
  // name tells which one failed.
  for (QLabel* label : dialog.findChildren<QLabel*>()) {
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
  }
  // A list holding only blanks counts as no notes at all.
  offer.changeLog = {" "};
  dialog.setUpdateInfo(offer);
  EXPECT_EQ(dialog.releaseNotes()->toPlainText(), "Release notes are unavailable.");
  EXPECT_EQ(formatMegabytes(-5), "0.0 MB");
}

}  // namespace
}  // namespace velto::gui
