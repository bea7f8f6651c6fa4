// The profile editor: imports a profile from a file or pasted text, or edits an imported one
// (name, region, tags, and its configuration text, fetched from the daemon on demand). It checks
// the input, hands one mutation to the profiles pane through a callback and waits for the
// answer: success closes it, a failure shows the daemon's message, and it locks itself when the
// profile was deleted or changed meanwhile. Closing is refused while a submission is out; that
// is safe only because every submission gets exactly one answer (the shell's request limit),
// and the first answer is the one taken.
//
// The shell postpones a GUI restart while a visible window named "VeltoProfileDialog" exists, so
// the dialog keeps that name and is a window of its own. GUI thread only.
#pragma once

#include <QDialog>
#include <QString>

#include <array>
#include <functional>

#include "gui/control/profile_requests.h"
#include "gui/control/runtime_info.h"
#include "gui/widgets/theme_palette.h"

class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTabBar;

namespace velto::gui {

class ProfileRegionComboBox;
class ProfileTextEdit;

class ProfileEditorDialog : public QDialog {
 public:
  using SubmitMutation = std::function<void(ProfileOperation, const ProfileInfo&,
                                            const QString& content, const QString& revision)>;
  using RequestContent = std::function<void(const QString& token, const QString& id)>;
  using RequestRefresh = std::function<void()>;

  // operation is Import or UpdateMetadata (edit); the profile is empty for an import.
  ProfileEditorDialog(ProfileOperation operation, const ProfileInfo& profile,
                      QWidget* parent = nullptr);

  void setSubmitMutation(SubmitMutation callback) { submitMutation_ = std::move(callback); }
  void setRequestContent(RequestContent callback) { requestContent_ = std::move(callback); }
  void setRequestRefresh(RequestRefresh callback) { requestRefresh_ = std::move(callback); }

  // The daemon's record after the change (empty id on failure) and the message to show.
  void handleMutationFinished(const ProfileInfo& profile, const QString& message);
  void handleProfileContent(const QString& token, const EditableProfileContent& content,
                            const QString& error);
  void applyTheme(const ThemePalette& palette);

  // Cancel, Escape and the close button: nothing while a submission is outstanding.
  void reject() override;

  // The file load (the file chooser's fileSelected goes here).
  void loadFile(const QString& path);

  bool isBusy() const { return busy_; }
  bool isLocked() const { return locked_; }

 private:
  ProfileTextEdit* createContentEditor(QWidget* parent, const QString& objectName);
  void buildImportContent();
  void buildEditContent();
  QWidget* buildForm();
  void chooseFile();
  void switchImportSource(int index);
  void requestContent();
  void markDeleted();
  void showErrorText(const QString& text);
  void clearErrorText();
  bool isEdit() const { return operation_ == ProfileOperation::UpdateMetadata; }
  bool submitEnabled() const;
  void updateSubmitButton();
  void setInputEnabled(bool enabled);
  void submit();
  void send(ProfileOperation operation, const ProfileInfo& profile, const QString& content,
            const QString& revision);
  void focusName();

  ProfileOperation operation_;
  ProfileInfo openedProfile_;
  ThemePalette palette_;
  SubmitMutation submitMutation_;
  RequestContent requestContent_;
  RequestRefresh requestRefresh_;
  QString fileContent_;
  QString lastAutoName_;
  QString pendingToken_;
  QString loadedText_;
  QString revision_;
  std::array<QString, 2> tabNames_;
  bool busy_ = false;
  bool locked_ = false;

  QWidget* content_ = nullptr;
  QTabBar* sourceTabs_ = nullptr;
  QStackedWidget* sourceStack_ = nullptr;
  QLabel* fileLabel_ = nullptr;
  ProfileTextEdit* importText_ = nullptr;
  QLineEdit* nameField_ = nullptr;
  ProfileRegionComboBox* regionField_ = nullptr;
  QLineEdit* tagsField_ = nullptr;
  QTabBar* sectionTabs_ = nullptr;
  QStackedWidget* outerStack_ = nullptr;
  QStackedWidget* innerStack_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  QPushButton* retryButton_ = nullptr;
  ProfileTextEdit* originalText_ = nullptr;
  QLabel* errorLabel_ = nullptr;
  QDialogButtonBox* buttons_ = nullptr;
  QPushButton* submitButton_ = nullptr;
  QPushButton* examplesButton_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
};

}  // namespace velto::gui
