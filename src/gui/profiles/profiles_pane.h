// The profiles pane of the Locations page: the local profiles with their actions. Stand-in until
// the profiles pane is built: the pane's signals and operations, recording what it is given.
#pragma once

#include <QString>
#include <QWidget>

#include "gui/control/profile_requests.h"
#include "gui/control/runtime_info.h"

namespace velto::gui {

class ProfilesPane : public QWidget {
  Q_OBJECT

 public:
  explicit ProfilesPane(QWidget* parent = nullptr);

  void setConnectionState(const QString& connectedProfileID, bool busy, bool disconnecting,
                          bool canceling);
  void handleProfileContent(const QString& token, const EditableProfileContent& content,
                            const QString& error);
  void showError(const QString& text);

  QString errorText() const { return errorText_; }
  QString connectedProfileID() const { return connectedProfileID_; }

 signals:
  void profileContentRequested(const QString& token, const QString& id);
  void mutationRequested(velto::gui::ProfileOperation operation,
                         const velto::gui::ProfileInfo& profile, const QString& content,
                         const QString& revision = QString());
  void connectRequested(const velto::gui::ProfileInfo& profile);
  void disconnectRequested();
  void cancelRequested();
  void refreshRequested();
  void actionsChanged();

 private:
  QString errorText_;
  QString connectedProfileID_;
};

}  // namespace velto::gui
