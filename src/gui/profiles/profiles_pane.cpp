#include "gui/profiles/profiles_pane.h"

namespace velto::gui {

ProfilesPane::ProfilesPane(QWidget* parent) : QWidget(parent) {
  setObjectName("VeltoProfilesPane");
}

void ProfilesPane::setConnectionState(const QString& connectedProfileID, bool, bool, bool) {
  connectedProfileID_ = connectedProfileID;
}

void ProfilesPane::handleProfileContent(const QString&, const EditableProfileContent&,
                                        const QString&) {}

void ProfilesPane::showError(const QString& text) { errorText_ = text; }

}  // namespace velto::gui
