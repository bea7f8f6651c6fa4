// The profiles tab of the Locations page: a searchable list of the profiles the user imported
// into the daemon, one primary button (connect, disconnect or cancel for the current row), a
// per-row actions menu (edit, delete), the delete confirmation, and the empty, loading and error
// states. It never talks to the daemon: requests leave as signals, which the main window
// forwards, and the answers come back through its methods. While an editor is open the pane
// owns it. GUI thread only.
#pragma once

#include <QLineEdit>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "gui/control/profile_requests.h"
#include "gui/control/runtime_info.h"
#include "gui/widgets/theme_palette.h"

class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QStackedWidget;

namespace velto::gui {

class LocationsItemDelegate;
class ProfileEditorDialog;
class ProfileRows;

class ProfilesPane : public QWidget {
  Q_OBJECT

 public:
  explicit ProfilesPane(QWidget* parent = nullptr);
  ~ProfilesPane() override;

  void setProfiles(const ProfilesInfo& profiles, const QString& error);
  void setConnectionState(const ProfileInfo& connected, bool busy, bool disconnecting,
                          bool canceling);
  // The profile is the daemon's record after the change; its id is empty when it failed.
  void handleMutationFinished(ProfileOperation operation, const ProfileInfo& profile,
                              const QString& error);
  void handleProfileContent(const QString& token, const EditableProfileContent& content,
                            const QString& error);
  void showError(const QString& text);
  void refresh();
  void selectProfile(const QString& id);
  bool containsProfile(const QString& id) const;
  void applyTheme(const ThemePalette& palette);
  // Import (with an empty profile) or UpdateMetadata (edit).
  void openEditor(ProfileOperation operation, const ProfileInfo& profile);

  QLineEdit* searchField() const { return searchField_; }
  QWidget* actionBar() const { return actionBar_; }
  bool isMutationPending() const { return mutationPending_; }
  bool isConnectionBusy() const { return connectionBusy_; }
  bool isLoading() const { return loading_; }
  int profileCount() const { return int(profiles_.size()); }

 signals:
  void refreshRequested();
  void actionsChanged();
  void profileContentRequested(const QString& token, const QString& id);
  void mutationRequested(velto::gui::ProfileOperation operation,
                         const velto::gui::ProfileInfo& profile, const QString& content,
                         const QString& revision = QString());
  void connectRequested(const velto::gui::ProfileInfo& profile);
  void disconnectRequested();
  void cancelRequested();

 private:
  ProfileInfo findProfile(const QString& id) const;
  ProfileInfo currentProfile() const;
  void rebuild();
  void updateActions();
  void updateErrorLabel();
  void runPrimaryAction();
  void openRowMenu(const QString& id, const QRect& square);
  void askDelete(const QString& id);

  QList<ProfileInfo> profiles_;
  QString daemonSelectedId_;
  QString currentProfileId_;
  ProfileInfo connectedProfile_;
  bool loaded_ = false;
  bool loading_ = false;
  bool mutationPending_ = false;
  bool connectionBusy_ = false;
  bool disconnecting_ = false;
  bool canceling_ = false;
  bool actionsEnabled_ = true;
  QString operationError_;
  QString listError_;
  QString menuProfileId_;
  ThemePalette palette_;
  QPointer<ProfileEditorDialog> editor_;

  // Guarded: once the host placed them, the host may delete them before the pane.
  QPointer<QLineEdit> searchField_;
  QLabel* errorLabel_ = nullptr;
  ProfileRows* list_ = nullptr;
  LocationsItemDelegate* delegate_ = nullptr;
  QLabel* emptyLabel_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  QPointer<QWidget> actionBar_;
  QPushButton* primaryButton_ = nullptr;
  QMenu* rowMenu_ = nullptr;
  QAction* editAction_ = nullptr;
  QAction* deleteAction_ = nullptr;
};

}  // namespace velto::gui
