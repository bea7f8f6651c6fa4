// The update offer: versions, release notes, the in-app download through the daemon (progress,
// cancel, retry) or the download link, and for a required update only updating or leaving the
// program. The dialog does no network work: its signals reach the shell through the window
// controller, which feeds the offer and the download status back. Every label shows plain text:
// the version texts, the notes and the daemon's error message come from outside.
//
// Made once by the window controller, without parent, and kept. GUI thread only.
#pragma once

#include <QDialog>
#include <QUrl>

#include "gui/control/update_requests.h"
#include "gui/widgets/theme_palette.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTextBrowser;

namespace velto::gui {

// The palette on the widget and its children, the style sheet and the scroll bar colours.
void applyWidgetTheme(QWidget* widget, const ThemePalette& palette);
// The state is exactly "checking", "downloading" or "verifying".
bool isUpdateDownloadActive(const GUIUpdateDownloadInfo& info);
// The recommended link when it is a strict, absolute https URL with a host and without user
// information or fragment; otherwise an empty URL.
QUrl safeUpdateDownloadUrl(const UpdateInfo& info);
// "%1 MB" with one decimal; a negative count counts as 0.
QString formatMegabytes(qint64 bytes);

class UpdateDialog : public QDialog {
  Q_OBJECT

 public:
  explicit UpdateDialog(QWidget* parent = nullptr);

  void setUpdateInfo(const UpdateInfo& info);
  void setDownloadInfo(const GUIUpdateDownloadInfo& info);
  void showDownloadLinkError(const QString& text);
  void showDownloadLinkOpened();
  void setStatusMessage(const QString& text, const QString& role);
  // Clears the required flag and closes the dialog.
  void dismiss();
  void reject() override;

  QLabel* titleLabel() const { return titleLabel_; }
  QLabel* messageLabel() const { return messageLabel_; }
  QLabel* versionLabel() const { return versionLabel_; }
  QTextBrowser* releaseNotes() const { return releaseNotes_; }
  QLabel* statusLabel() const { return statusLabel_; }
  QProgressBar* progressBar() const { return progressBar_; }
  QPushButton* secondaryButton() const { return secondaryButton_; }
  QPushButton* fallbackButton() const { return fallbackButton_; }
  QPushButton* downloadButton() const { return downloadButton_; }
  QUrl downloadUrl() const { return downloadUrl_; }
  QString downloadState() const { return downloadState_; }
  bool canDownloadInApp() const { return canDownloadInApp_; }
  bool isRequired() const { return required_; }

 signals:
  void downloadRequested();
  void cancelDownloadRequested();
  void openDownloadPageRequested(const QUrl& url);
  void exitRequested();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void updateActions();
  void primaryClicked();
  void linkAction();
  void secondaryClicked();
  void requestExit();

  QLabel* titleLabel_;
  QLabel* messageLabel_;
  QLabel* versionLabel_;
  QTextBrowser* releaseNotes_;
  QLabel* statusLabel_;
  QProgressBar* progressBar_;
  QPushButton* secondaryButton_;
  QPushButton* fallbackButton_;
  QPushButton* downloadButton_;
  QUrl downloadUrl_;
  QString downloadState_;
  bool canDownloadInApp_ = false;
  bool required_ = false;
  bool exitEmitted_ = false;
};

}  // namespace velto::gui
