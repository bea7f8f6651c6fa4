#include "gui/profiles/profile_editor_dialog.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QTabBar>
#include <QTextDocument>
#include <QUuid>
#include <QVBoxLayout>

#include "gui/profiles/profile_examples.h"
#include "gui/profiles/profile_file.h"
#include "gui/profiles/profile_region_combo.h"
#include "gui/profiles/profile_text_edit.h"
#include "gui/widgets/title_bar.h"
#include "gui/widgets/widget_helpers.h"

namespace velto::gui {
namespace {

QString editorTr(const char* source) { return QCoreApplication::translate("ProfilesPane", source); }

void configureTabBar(QTabBar* tabs) {
  tabs->setDrawBase(false);
  tabs->setExpanding(true);
  tabs->setUsesScrollButtons(false);
  tabs->setElideMode(Qt::ElideNone);
  tabs->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QStringList splitTags(const QString& text) {
  QStringList tags;
  for (const QString& part : text.split(u',')) {
    const QString tag = part.trimmed();
    if (!tag.isEmpty()) tags.append(tag);
  }
  return tags;
}

}  // namespace

ProfileEditorDialog::ProfileEditorDialog(ProfileOperation operation, const ProfileInfo& profile,
                                         QWidget* parent)
    : QDialog(parent),
      operation_(operation == ProfileOperation::UpdateMetadata ? ProfileOperation::UpdateMetadata
                                                               : ProfileOperation::Import),
      openedProfile_(profile) {
  setObjectName("VeltoProfileDialog");
  setWindowTitle(isEdit() ? editorTr("Edit Profile") : editorTr("Import Profile"));
  setWindowModality(Qt::WindowModal);
  setAttribute(Qt::WA_DeleteOnClose);
  installDialogTitleBarTheming(this);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(18, 18, 18, 16);
  layout->setSpacing(12);
  auto* title = new QLabel(windowTitle(), this);
  title->setObjectName("VeltoDialogTitle");
  alignLabelLeading(title);
  layout->addWidget(title);

  content_ = new QWidget(this);
  auto* contentLayout = new QVBoxLayout(content_);
  contentLayout->setContentsMargins(0, 0, 0, 0);
  contentLayout->setSpacing(12);
  layout->addWidget(content_, 1);

  errorLabel_ = new QLabel(this);
  errorLabel_->setObjectName("VeltoProfileError");
  errorLabel_->setProperty("veltoRole", "error");
  errorLabel_->setTextFormat(Qt::PlainText);
  errorLabel_->setWordWrap(true);
  errorLabel_->hide();
  layout->addWidget(errorLabel_);

  buttons_ = new QDialogButtonBox(this);
  cancelButton_ = buttons_->addButton(QDialogButtonBox::Cancel);
  cancelButton_->setObjectName("VeltoProfileCancel");
  cancelButton_->setText(editorTr("Cancel"));
  cancelButton_->setAutoDefault(false);
  examplesButton_ = buttons_->addButton(editorTr("Configuration Examples"), QDialogButtonBox::HelpRole);
  examplesButton_->setObjectName("VeltoProfileExamples");
  examplesButton_->setAutoDefault(false);
  submitButton_ =
      buttons_->addButton(isEdit() ? editorTr("Save") : editorTr("Import"), QDialogButtonBox::AcceptRole);
  submitButton_->setObjectName("VeltoProfileSubmit");
  submitButton_->setDefault(true);
  layout->addWidget(buttons_);

  if (isEdit()) {
    buildEditContent();
  } else {
    buildImportContent();
  }

  connect(examplesButton_, &QPushButton::clicked, this,
          [this] { showConfigurationExamples(this, openedProfile_.protocol, palette_); });
  connect(buttons_, &QDialogButtonBox::rejected, this, &ProfileEditorDialog::reject);
  connect(buttons_, &QDialogButtonBox::accepted, this, &ProfileEditorDialog::submit);
  updateSubmitButton();
}

QWidget* ProfileEditorDialog::buildForm() {
  auto* form = new QWidget(content_);
  auto* formLayout = new QFormLayout(form);
  const int margin = isEdit() ? 12 : 0;
  formLayout->setContentsMargins(margin, margin, margin, margin);
  formLayout->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  formLayout->setRowWrapPolicy(QFormLayout::WrapLongRows);
  formLayout->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  formLayout->setFormAlignment(Qt::AlignLeft | Qt::AlignTop);
  formLayout->setHorizontalSpacing(12);
  formLayout->setVerticalSpacing(8);
  if (isEdit()) {
    form->setObjectName("VeltoProfileBasicPage");
    form->setAttribute(Qt::WA_StyledBackground);
  }

  nameField_ = new QLineEdit(openedProfile_.name, form);
  nameField_->setObjectName("VeltoProfileName");
  alignLineEditLeading(nameField_);
  regionField_ = new ProfileRegionComboBox(openedProfile_.region, form);
  regionField_->setObjectName("VeltoProfileRegion");
  regionField_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  regionField_->setMinimumContentsLength(14);
  regionField_->setSizePolicy(nameField_->sizePolicy());
  tagsField_ = new QLineEdit(openedProfile_.tags.join(QStringLiteral(", ")), form);
  tagsField_->setObjectName("VeltoProfileTags");
  tagsField_->setPlaceholderText(editorTr("Comma-separated tags"));
  alignLineEditLeading(tagsField_);

  const auto addRow = [formLayout](const QString& text, QWidget* field) {
    auto* label = new QLabel(text);
    label->setProperty("veltoControlLabel", true);
    label->setBuddy(field);
    field->setAccessibleName(text);
    formLayout->addRow(label, field);
  };
  addRow(editorTr("Name"), nameField_);
  addRow(editorTr("Region"), regionField_);
  addRow(editorTr("Tags"), tagsField_);
  return form;
}

void ProfileEditorDialog::buildImportContent() {
  auto* contentLayout = static_cast<QVBoxLayout*>(content_->layout());
  sourceTabs_ = new QTabBar(content_);
  sourceTabs_->setObjectName("VeltoProfileImportSource");
  configureTabBar(sourceTabs_);
  sourceTabs_->addTab(editorTr("File"));
  sourceTabs_->addTab(editorTr("Text"));
  contentLayout->addWidget(sourceTabs_);

  sourceStack_ = new QStackedWidget(content_);
  auto* filePage = new QWidget(sourceStack_);
  filePage->setObjectName("VeltoProfileFilePage");
  filePage->setAttribute(Qt::WA_StyledBackground);
  auto* fileRow = new QHBoxLayout(filePage);
  fileRow->setContentsMargins(12, 8, 12, 8);
  fileRow->setSpacing(12);
  fileLabel_ = new QLabel(editorTr("No file selected"), filePage);
  fileLabel_->setTextFormat(Qt::PlainText);
  fileLabel_->setWordWrap(true);
  markMuted(fileLabel_);
  alignLabelLeading(fileLabel_);
  fileLabel_->setSizePolicy(QSizePolicy::Ignored, fileLabel_->sizePolicy().verticalPolicy());
  fileRow->addWidget(fileLabel_, 1);
  auto* choose = new QPushButton(editorTr("Choose File..."), filePage);
  choose->setObjectName("VeltoProfileChooseFile");
  fileRow->addWidget(choose);
  sourceStack_->addWidget(filePage);
  importText_ = createContentEditor(sourceStack_, "VeltoProfileImportText");
  sourceStack_->addWidget(importText_);
  contentLayout->addWidget(sourceStack_, 1);
  contentLayout->addWidget(buildForm());

  connect(choose, &QPushButton::clicked, this, &ProfileEditorDialog::chooseFile);
  connect(sourceTabs_, &QTabBar::currentChanged, this, &ProfileEditorDialog::switchImportSource);
}

void ProfileEditorDialog::buildEditContent() {
  auto* contentLayout = static_cast<QVBoxLayout*>(content_->layout());
  sectionTabs_ = new QTabBar(content_);
  sectionTabs_->setObjectName("VeltoProfileEditSections");
  configureTabBar(sectionTabs_);
  sectionTabs_->addTab(editorTr("Basic Info"));
  sectionTabs_->addTab(editorTr("Configuration Text"));
  contentLayout->addWidget(sectionTabs_);

  outerStack_ = new QStackedWidget(content_);
  outerStack_->addWidget(buildForm());
  innerStack_ = new QStackedWidget(outerStack_);
  auto* statusPage = new QWidget(innerStack_);
  statusPage->setObjectName("VeltoProfileOriginalStatusPage");
  statusPage->setAttribute(Qt::WA_StyledBackground);
  auto* statusLayout = new QVBoxLayout(statusPage);
  statusLayout->setContentsMargins(12, 12, 12, 12);
  statusLabel_ = new QLabel(statusPage);
  statusLabel_->setTextFormat(Qt::PlainText);
  statusLabel_->setWordWrap(true);
  statusLayout->addWidget(statusLabel_);
  retryButton_ = new QPushButton(editorTr("Retry"), statusPage);
  retryButton_->setObjectName("VeltoProfileContentRetry");
  retryButton_->setAutoDefault(false);
  retryButton_->hide();
  statusLayout->addWidget(retryButton_, 0, Qt::AlignLeft);
  statusLayout->addStretch(1);
  innerStack_->addWidget(statusPage);
  originalText_ = createContentEditor(innerStack_, "VeltoProfileOriginalText");
  innerStack_->addWidget(originalText_);
  outerStack_->addWidget(innerStack_);
  contentLayout->addWidget(outerStack_, 1);

  setTabOrder(sectionTabs_, nameField_);
  setTabOrder(nameField_, regionField_);
  setTabOrder(regionField_, tagsField_);
  setTabOrder(tagsField_, originalText_);
  setTabOrder(originalText_, retryButton_);
  setTabOrder(retryButton_, examplesButton_);
  setTabOrder(examplesButton_, cancelButton_);
  setTabOrder(cancelButton_, submitButton_);

  connect(sectionTabs_, &QTabBar::currentChanged, this, [this](int index) {
    outerStack_->setCurrentIndex(index);
    if (index == 1 && revision_.isEmpty()) requestContent();
    updateSubmitButton();
  });
  connect(retryButton_, &QPushButton::clicked, this, &ProfileEditorDialog::requestContent);
}

ProfileTextEdit* ProfileEditorDialog::createContentEditor(QWidget* parent,
                                                          const QString& objectName) {
  auto* editor = new ProfileTextEdit(parent);
  editor->setObjectName(objectName);
  editor->setTabChangesFocus(true);
  editor->setLineWrapMode(QPlainTextEdit::NoWrap);
  editor->setAcceptDrops(false);
  editor->setLayoutDirection(Qt::LeftToRight);
  editor->setPlaceholderText(editorTr("Veltosocks JSON or WireGuard configuration"));
  editor->setAccessibleName(editor->placeholderText());
  editor->setMinimumHeight(120);
  installThemedScrollBars(editor);
  editor->setOversizeHandler(
      [this] { showErrorText(editorTr("Profile content must not exceed 1 MiB.")); });
  return editor;
}

void ProfileEditorDialog::chooseFile() {
  auto* picker = new QFileDialog(this, editorTr("Choose Profile"), QString(),
                                 editorTr("VPN configurations (*.json *.conf);;All files (*)"));
  picker->setObjectName("VeltoProfileFilePicker");
  picker->setFileMode(QFileDialog::ExistingFile);
  picker->setAttribute(Qt::WA_DeleteOnClose);
  connect(picker, &QFileDialog::fileSelected, this, &ProfileEditorDialog::loadFile);
  picker->open();
}

void ProfileEditorDialog::loadFile(const QString& path) {
  if (!fileLabel_) return;
  fileContent_.clear();
  fileLabel_->setText(editorTr("No file selected"));
  const ProfileFileText read = readProfileFile(path);
  if (!read.error.isEmpty()) {
    showErrorText(read.error);
    return;
  }
  const QFileInfo info(path);
  const QString base = info.completeBaseName();
  if (nameField_->text().trimmed().isEmpty() || nameField_->text() == lastAutoName_) {
    nameField_->setText(base);
  }
  lastAutoName_ = base;
  fileLabel_->setText(info.fileName());
  fileContent_ = read.text;
  clearErrorText();
}

void ProfileEditorDialog::switchImportSource(int index) {
  if (index < 0 || index > 1) return;
  tabNames_[size_t(1 - index)] = nameField_->text();
  nameField_->setText(tabNames_[size_t(index)]);
  sourceStack_->setCurrentIndex(index);
  clearErrorText();
}

void ProfileEditorDialog::requestContent() {
  if (locked_ || !pendingToken_.isEmpty() || !revision_.isEmpty() || !requestContent_) return;
  pendingToken_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
  statusLabel_->setText(editorTr("Reading configuration text..."));
  retryButton_->hide();
  requestContent_(pendingToken_, openedProfile_.id);
}

void ProfileEditorDialog::handleProfileContent(const QString& token,
                                               const EditableProfileContent& content,
                                               const QString& error) {
  if (!isEdit() || token.isEmpty() || token != pendingToken_) return;
  pendingToken_.clear();
  if (content.notFound) {
    markDeleted();
  } else if (content.revision.isEmpty()) {
    statusLabel_->setText(error.isEmpty() ? editorTr("Could not read the configuration text.") : error);
    retryButton_->show();
  } else if (content.profile != openedProfile_) {
    locked_ = true;
    statusLabel_->clear();
    showErrorText(
        editorTr("This profile changed. Reopen the editor before editing its configuration."));
    if (requestRefresh_) requestRefresh_();
  } else {
    revision_ = content.revision;
    QTextDocument* doc = originalText_->document();
    doc->setUndoRedoEnabled(false);
    originalText_->clear();
    QString text = content.content;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    originalText_->insertPreservingSeparators(text);
    originalText_->moveCursor(QTextCursor::Start);
    doc->setUndoRedoEnabled(true);  // the load itself cannot be undone
    loadedText_ = originalText_->wholeText();
    innerStack_->setCurrentIndex(1);
  }
  updateSubmitButton();
}

void ProfileEditorDialog::markDeleted() {
  locked_ = true;
  if (statusLabel_) statusLabel_->clear();
  if (retryButton_) retryButton_->hide();
  showErrorText(editorTr("This profile was deleted. Close the editor to continue."));
  if (requestRefresh_) requestRefresh_();
}

void ProfileEditorDialog::showErrorText(const QString& text) {
  errorLabel_->setText(text);
  errorLabel_->setVisible(!text.isEmpty());
}

void ProfileEditorDialog::clearErrorText() { showErrorText(QString()); }

bool ProfileEditorDialog::submitEnabled() const {
  if (busy_ || locked_) return false;
  return !(isEdit() && sectionTabs_->currentIndex() == 1 && revision_.isEmpty());
}

void ProfileEditorDialog::updateSubmitButton() { submitButton_->setEnabled(submitEnabled()); }

void ProfileEditorDialog::setInputEnabled(bool enabled) {
  content_->setEnabled(enabled);
  buttons_->setEnabled(enabled);
}

void ProfileEditorDialog::focusName() {
  if (sectionTabs_) sectionTabs_->setCurrentIndex(0);
  nameField_->setFocus();
}

void ProfileEditorDialog::submit() {
  if (!submitEnabled() || !submitMutation_) return;
  const QString name = nameField_->text().trimmed();
  if (name.isEmpty()) {
    showErrorText(editorTr("Enter a profile name."));
    focusName();
    return;
  }
  ProfileInfo profile = openedProfile_;
  profile.name = name;
  profile.region = regionField_->regionCode();
  profile.tags = splitTags(tagsField_->text());

  if (!isEdit()) {
    const bool fromFile = sourceTabs_->currentIndex() == 0;
    const QString content = fromFile ? fileContent_ : importText_->wholeText();
    if (content.trimmed().isEmpty()) {
      showErrorText(fromFile ? editorTr("Choose a non-empty profile file.")
                             : editorTr("Enter the profile configuration."));
      return;
    }
    if (exceedsProfileContentLimit(content)) {
      showErrorText(editorTr("Profile content must not exceed 1 MiB."));
      return;
    }
    send(ProfileOperation::Import, profile, content, QString());
    return;
  }
  if (!revision_.isEmpty()) {
    const QString content = originalText_->wholeText();
    if (content != loadedText_) {
      if (content.trimmed().isEmpty() || utf8Size(content) > kProfileContentLimit) {
        showErrorText(editorTr("Enter non-empty configuration text up to 1 MiB."));
        sectionTabs_->setCurrentIndex(1);
        return;
      }
      send(ProfileOperation::UpdateContent, profile, content, revision_);
      return;
    }
  }
  // The text was never loaded or is unchanged: only the fields can have changed.
  if (profile == openedProfile_) {
    accept();
    return;
  }
  send(ProfileOperation::UpdateMetadata, profile, QString(), QString());
}

void ProfileEditorDialog::send(ProfileOperation operation, const ProfileInfo& profile,
                               const QString& content, const QString& revision) {
  busy_ = true;
  clearErrorText();
  setInputEnabled(false);
  updateSubmitButton();
  submitMutation_(operation, profile, content, revision);
}

void ProfileEditorDialog::handleMutationFinished(const ProfileInfo& profile,
                                                 const QString& message) {
  if (!busy_) return;  // only the first answer to a submission counts
  busy_ = false;
  if (!profile.id.isEmpty()) {
    accept();
    return;
  }
  setInputEnabled(true);
  if (locked_) {
    updateSubmitButton();
    return;
  }
  if (isEdit() && message.contains(QLatin1String("profile not found"))) {
    markDeleted();
    updateSubmitButton();
    return;
  }
  if (message.contains(QLatin1String("profile changed;"))) {
    locked_ = true;
    if (requestRefresh_) requestRefresh_();
  }
  updateSubmitButton();
  if (message.contains(QLatin1String("profile name already exists"))) {
    showErrorText(editorTr("A profile with this name already exists."));
    focusName();
  } else {
    showErrorText(message);
  }
}

void ProfileEditorDialog::reject() {
  if (busy_) return;
  QDialog::reject();
}

void ProfileEditorDialog::applyTheme(const ThemePalette& palette) {
  palette_ = palette;
  setPaletteRecursively(this, palette.toQPalette());
  setStyleSheet(palette.applicationStyleSheet());
  applyScrollBarColors(this, palette);
  applyModeMenuChevronColors(this, palette);
  for (QTabBar* tabs : {sourceTabs_, sectionTabs_}) {
    if (!tabs) continue;
    tabs->ensurePolished();
    tabs->setMinimumHeight(tabs->sizeHint().height());
  }
}

}  // namespace velto::gui
