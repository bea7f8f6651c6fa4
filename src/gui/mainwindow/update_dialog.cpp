/*
 * Presents an available update and turns clicks into signals; the download itself runs elsewhere
 * and reports back through setDownloadInfo. setUpdateInfo resets the dialog for an update and
 * shows it, so it comes first. Button texts and states are derived in updateActions from
 * downloadState_, required_, canDownloadInApp_ and downloadUrl_, and a change to one of these
 * shows on the buttons after that call. While required_ is set, Escape does nothing, and both the
 * close button and the secondary button lead to exitRequested.
 */
#include "gui/mainwindow/update_dialog.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "gui/modes/mode_texts.h"
#include "gui/widgets/title_bar.h"
#include "gui/widgets/widget_helpers.h"

namespace velto::gui {

void applyWidgetTheme(QWidget* widget, const ThemePalette& palette) {
  if (!widget) return;
  setPaletteRecursively(widget, palette.toQPalette());
  widget->setStyleSheet(palette.applicationStyleSheet());
  applyScrollBarColors(widget, palette);
}

// These are the three states in which the dialog offers to cancel; "canceling" and "ready" do not
// count.
bool isUpdateDownloadActive(const GUIUpdateDownloadInfo& info) {
  return info.state == "checking" || info.state == "downloading" || info.state == "verifying";
}

QUrl safeUpdateDownloadUrl(const UpdateInfo& info) {
  // Strict mode refuses a malformed link where the tolerant mode would repair it. Each refusal in
  // this function returns an empty QUrl, so callers test isValid().
  const QUrl url(info.recommended.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.isRelative()) return {};
  if (url.scheme().compare("https", Qt::CaseInsensitive) != 0) return {};
  // User info stands before the host and can be mistaken for it by a reader, so a link that has
  // any is refused, as is one with a fragment.
  if (url.host().trimmed().isEmpty() || !url.userInfo().isEmpty() || url.hasFragment()) return {};
  return url;
}

QString formatMegabytes(qint64 bytes) {
  // Counts 1024 * 1024 bytes as one MB: 1572864 becomes "1.5 MB", with the decimal sign of the
  // locale. A negative count shows as 0.
  const double megabytes = static_cast<double>(qMax<qint64>(0, bytes)) / 1048576.0;
  return UpdateDialog::tr("%1 MB").arg(QLocale().toString(megabytes, 'f', 1));
}

UpdateDialog::UpdateDialog(QWidget* parent)
    : QDialog(parent),
      titleLabel_(new QLabel(this)),
      messageLabel_(new QLabel(this)),
      versionLabel_(new QLabel(this)),
      releaseNotes_(new QTextBrowser(this)),
      statusLabel_(new QLabel(this)),
      progressBar_(new QProgressBar(this)),
      secondaryButton_(new QPushButton(this)),
      fallbackButton_(new QPushButton(tr("Open Download Link"), this)),
      downloadButton_(new QPushButton(this)) {
  setObjectName("VeltoUpdateDialog");
  setWindowTitle(tr("Velto Update"));
  setMinimumWidth(460);
  resize(520, 430);
  titleLabel_->setObjectName("VeltoUpdateTitle");
  messageLabel_->setObjectName("VeltoUpdateMessage");
  messageLabel_->setProperty("veltoRole", "muted");
  versionLabel_->setObjectName("VeltoUpdateVersion");
  statusLabel_->setObjectName("VeltoUpdateStatus");
  auto* changesTitle = new QLabel(tr("What's New"), this);
  changesTitle->setObjectName("VeltoUpdateChangesTitle");
  for (QLabel* label : {titleLabel_, messageLabel_, versionLabel_, statusLabel_, changesTitle}) {
    // Some of these labels show text that comes in from outside, such as version names and error
    // messages; plain text keeps markup in it from being rendered.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
  }
  statusLabel_->hide();
  releaseNotes_->setObjectName("VeltoUpdateChangelog");
  releaseNotes_->setReadOnly(true);
  releaseNotes_->setOpenExternalLinks(false);
  // Stops the browser from following a link itself, which would replace the notes with the link's
  // target.
  releaseNotes_->setOpenLinks(false);
  progressBar_->setObjectName("VeltoUpdateProgress");
  progressBar_->setTextVisible(false);
  progressBar_->hide();
  secondaryButton_->setObjectName("VeltoUpdateSecondary");
  // Buttons in a dialog are auto-default unless told otherwise. With this off, Enter goes to
  // downloadButton_ even while this button has the focus.
  secondaryButton_->setAutoDefault(false);
  fallbackButton_->setObjectName("VeltoUpdateFallback");
  fallbackButton_->setAutoDefault(false);
  fallbackButton_->hide();
  downloadButton_->setObjectName("VeltoUpdateDownload");
  downloadButton_->setDefault(true);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 18);
  layout->setSpacing(12);
  layout->addWidget(titleLabel_);
  layout->addWidget(messageLabel_);
  layout->addWidget(versionLabel_);
  layout->addWidget(changesTitle);
  layout->addWidget(releaseNotes_, 1);
  layout->addWidget(statusLabel_);
  layout->addWidget(progressBar_);
  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(0, 4, 0, 0);
  buttons->setSpacing(8);
  buttons->addStretch();
  buttons->addWidget(secondaryButton_);
  buttons->addWidget(fallbackButton_);
  buttons->addWidget(downloadButton_);
  layout->addLayout(buttons);

  connect(downloadButton_, &QPushButton::clicked, this, [this] { primaryClicked(); });
  connect(fallbackButton_, &QPushButton::clicked, this, [this] { linkAction(); });
  connect(secondaryButton_, &QPushButton::clicked, this, [this] { secondaryClicked(); });
  installDialogTitleBarTheming(this);
  // Two buttons were created without a text and get their first one here.
  updateActions();
}

void UpdateDialog::setUpdateInfo(const UpdateInfo& info) {
  required_ = info.forceUpgrade;
  exitEmitted_ = false;
  downloadUrl_ = safeUpdateDownloadUrl(info);
  // The in-app download needs a link, a checksum and a positive size, and the recommended link
  // must be that same artifact. If one is missing, the primary button opens the link instead.
  // These are checks for presence; the checksum is not compared here.
  canDownloadInApp_ = !info.artifactURL.trimmed().isEmpty() &&
                      !info.artifactSHA256.trimmed().isEmpty() && info.artifactSize > 0 &&
                      info.recommended.trimmed() == info.artifactURL.trimmed();
  downloadState_.clear();
  setWindowModality(required_ ? Qt::ApplicationModal : Qt::NonModal);
  setModal(required_);
  // Changing a window flag can hide a dialog that is already open, so the show() at the end is
  // needed even then.
  setWindowFlag(Qt::WindowCloseButtonHint, true);
  titleLabel_->setText(required_ ? tr("A required update is available")
                                 : tr("A new Velto update is available"));
  messageLabel_->setText(
      required_ ? tr("Velto must be updated before you can connect. Download the installer or "
                     "exit Velto.")
                : tr("Download the latest installer without interrupting your current session."));
  versionLabel_->setText(
      tr("Current version: %1\nAvailable version: %2")
          .arg(displayVersion(info.currentVersion, info.currentVersionNum, tr("Unknown")),
               displayVersion(info.versionCode, info.versionNum, tr("Latest"))));
  QStringList lines;
  for (const QString& entry : info.changeLog) {
    // Blank entries are dropped, so a change log made up of them counts as having no notes.
    if (!entry.trimmed().isEmpty()) lines << QStringLiteral("%1 %2").arg(QChar(0x2022), entry.trimmed());
  }
  releaseNotes_->setPlainText(lines.isEmpty() ? tr("Release notes are unavailable.")
                                              : lines.join('\n'));
  progressBar_->hide();
  fallbackButton_->hide();
  setStatusMessage(QString(), QString());
  updateActions();
  show();
  raise();
  activateWindow();
  downloadButton_->setFocus();
}

void UpdateDialog::setDownloadInfo(const GUIUpdateDownloadInfo& info) {
  if (!info.valid) {
    // An unreadable status is handled as a failed download, which brings up the retry or link
    // buttons instead of leaving a stale progress bar.
    showDownloadLinkError(tr("Could not read the update download status."));
    return;
  }
  // Normalized once here, since the comparisons below and in the button code are exact. An unknown
  // state ends in the last branch and counts as idle.
  downloadState_ = info.state.trimmed().toLower();
  const auto busyBar = [this] {
    // A range of 0 to 0 makes the bar a busy indicator without a percentage.
    progressBar_->setRange(0, 0);
    progressBar_->show();
  };
  if (downloadState_ == "checking") {
    busyBar();
    setStatusMessage(tr("Preparing the download..."), "muted");
  } else if (downloadState_ == "downloading") {
    if (info.bytesTotal >= 1) {
      // Clamped at both ends, so a count above the total still shows a full bar. 30 of 120 bytes
      // gives 0.25 and a value of 250. The bar works in thousandths because it takes int values,
      // which large byte counts would overflow.
      const double ratio = qBound(
          0.0, static_cast<double>(qMax<qint64>(0, info.bytesDownloaded)) / info.bytesTotal, 1.0);
      progressBar_->setRange(0, 1000);
      progressBar_->setValue(static_cast<int>(1000 * ratio));
      progressBar_->show();
      setStatusMessage(tr("Downloading %1 of %2")
                           .arg(formatMegabytes(info.bytesDownloaded),
                                formatMegabytes(info.bytesTotal)),
                       "muted");
    } else {
      busyBar();
      setStatusMessage(tr("Downloading update..."), "muted");
    }
  } else if (downloadState_ == "verifying") {
    busyBar();
    setStatusMessage(tr("Verifying the download..."), "muted");
  } else if (downloadState_ == "canceling") {
    busyBar();
    setStatusMessage(tr("Canceling the download..."), "muted");
  } else if (downloadState_ == "ready") {
    progressBar_->setRange(0, 1000);
    progressBar_->setValue(1000);
    progressBar_->show();
    setStatusMessage(tr("Download complete. Opening the installer..."), "muted");
  } else if (downloadState_ == "failed") {
    progressBar_->hide();
    const QString error = info.errorMessage.trimmed();
    setStatusMessage(error.isEmpty() ? tr("Could not download the update.") : error, "error");
  } else if (downloadState_ == "canceled") {
    progressBar_->hide();
    setStatusMessage(tr("Download canceled."), "muted");
  } else {
    progressBar_->hide();
    setStatusMessage(QString(), QString());
  }
  updateActions();
}

void UpdateDialog::showDownloadLinkError(const QString& text) {
  // Posing as a failed download is what makes updateActions offer the retry and, with a valid
  // link, the fallback button.
  downloadState_ = "failed";
  progressBar_->hide();
  setStatusMessage(
      text.trimmed().isEmpty() ? tr("Could not open the update download link.") : text, "error");
  updateActions();
}

void UpdateDialog::showDownloadLinkOpened() {
  // From here on the primary button opens the link again rather than downloading in the app, until
  // setUpdateInfo decides anew.
  canDownloadInApp_ = false;
  downloadState_.clear();
  progressBar_->hide();
  fallbackButton_->hide();
  setStatusMessage(tr("The download link opened in your browser. Velto will not run the "
                      "installer automatically."),
                   "muted");
  updateActions();
}

void UpdateDialog::setStatusMessage(const QString& text, const QString& role) {
  statusLabel_->setText(text);
  statusLabel_->setProperty("veltoRole", role);
  // A style sheet rule that selects on a property is not applied again when the property changes.
  // Without unpolish and polish the label would keep the look of its previous role.
  statusLabel_->style()->unpolish(statusLabel_);
  statusLabel_->style()->polish(statusLabel_);
  statusLabel_->setVisible(!text.isEmpty());
}

void UpdateDialog::dismiss() {
  // Cleared first, so that a later close no longer counts as a wish to exit. The dialog goes away
  // without exitRequested.
  required_ = false;
  QDialog::reject();
}

void UpdateDialog::updateActions() {
  const bool active = downloadState_ == "checking" || downloadState_ == "downloading" ||
                      downloadState_ == "verifying";
  // Idle covers "failed", "canceled", no state yet and unknown states: nothing is running, so the
  // dialog can offer a new start.
  const bool idle = !active && downloadState_ != "canceling" && downloadState_ != "ready";
  QString text;
  QString name;
  if (active) {
    text = tr("Cancel Download");
    name = tr("Cancel the update download");
  } else if (downloadState_ == "canceling") {
    text = tr("Canceling...");
    name = tr("Canceling the update download");
  } else if (downloadState_ == "ready") {
    text = tr("Opening Installer...");
    name = tr("Opening the Velto update installer");
  } else if ((downloadState_ == "failed" || downloadState_ == "canceled") && canDownloadInApp_) {
    text = tr("Retry Download");
    name = tr("Retry the update download");
  } else if (canDownloadInApp_) {
    text = tr("Download Update");
    name = tr("Download and install the Velto update");
  } else {
    text = tr("Open Download Link");
    name = tr("Open the Velto update download link");
  }
  downloadButton_->setText(text);
  downloadButton_->setAccessibleName(name);
  // While a download is active the button stays enabled even without a link, because it cancels.
  // When idle it needs either the in-app download or a valid link.
  downloadButton_->setEnabled(
      !(downloadState_ == "canceling" || downloadState_ == "ready" ||
        (idle && !canDownloadInApp_ && !downloadUrl_.isValid())));
  // Tested before the download state: a required update offers the exit even in the middle of a
  // download, never the background choice.
  if (required_) {
    secondaryButton_->setText(tr("Exit Velto"));
    secondaryButton_->setAccessibleName(tr("Exit Velto without updating"));
  } else if (idle) {
    secondaryButton_->setText(tr("Not Now"));
    secondaryButton_->setAccessibleName(tr("Hide this update"));
  } else {
    secondaryButton_->setText(tr("Download in Background"));
    secondaryButton_->setAccessibleName(tr("Hide this window while the update downloads"));
  }
  // Without the in-app download the primary button already opens the link, so a second button for
  // it would be a duplicate.
  fallbackButton_->setVisible(downloadState_ == "failed" && canDownloadInApp_ &&
                              downloadUrl_.isValid());
}

void UpdateDialog::primaryClicked() {
  if (downloadState_ == "canceling" || downloadState_ == "ready") return;
  if (downloadState_ == "checking" || downloadState_ == "downloading" ||
      downloadState_ == "verifying") {
    // The state is not changed here; the buttons follow when the next setDownloadInfo reports it.
    emit cancelDownloadRequested();
  } else if (canDownloadInApp_) {
    emit downloadRequested();
  } else {
    linkAction();
  }
}

void UpdateDialog::linkAction() {
  if (downloadUrl_.isValid()) {
    emit openDownloadPageRequested(downloadUrl_);
  } else {
    showDownloadLinkError(tr("The download link is unavailable."));
  }
}

void UpdateDialog::requestExit() {
  if (exitEmitted_) return;
  // Set before hide() and the signal, so a close or click that arrives during either returns
  // above. One exitRequested is sent per setUpdateInfo call.
  exitEmitted_ = true;
  hide();
  emit exitRequested();
}

void UpdateDialog::secondaryClicked() {
  if (required_) {
    requestExit();
  } else {
    QDialog::reject();
  }
}

void UpdateDialog::reject() {
  // A required update ignores a plain reject, which is why dismiss and secondaryClicked call the
  // base version directly.
  if (!required_) QDialog::reject();
}

void UpdateDialog::keyPressEvent(QKeyEvent* event) {
  if (required_ && event->key() == Qt::Key_Escape) {
    // Accepted so that the key press does not travel on to a parent widget.
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

void UpdateDialog::closeEvent(QCloseEvent* event) {
  if (required_) {
    // Handled without the base class, whose closeEvent calls reject(); that does nothing for a
    // required update, so the window would stay open. Closing it counts as choosing to exit.
    event->accept();
    requestExit();
    return;
  }
  QDialog::closeEvent(event);
}

}  // namespace velto::gui
