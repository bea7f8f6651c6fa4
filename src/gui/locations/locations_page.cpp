#include "gui/locations/locations_page.h"

#include <QVBoxLayout>

namespace velto::gui {

LocationsPage::LocationsPage(QWidget* parent)
    : QWidget(parent), profilesPane_(new ProfilesPane(this)) {
  setObjectName("VeltoLocationsPage");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(profilesPane_);
}

void LocationsPage::applyTheme(const ThemePalette&) {}

void LocationsPage::setCatalog(const NodeGroupsInfo& groups, const NodesInfo& nodes) {
  ++setCatalogCount_;
  lastGroups_ = groups;
  lastNodes_ = nodes;
}

void LocationsPage::setConnectionState(const QString& connectedMatch, bool busy) {
  connectedMatch_ = connectedMatch;
  connectionBusy_ = busy;
}

void LocationsPage::setFavoriteNodeIds(const QSet<QString>&) {}
void LocationsPage::setRefreshCooldown(int seconds) { refreshCooldown_ = qMax(0, seconds); }
void LocationsPage::setProfiles(const ProfilesInfo& profiles, const QString& error) {
  profilesPane_->setProfiles(profiles, error);
}

// The shell hands back only the profile's id; the pane's next list refresh brings the record.
void LocationsPage::handleProfileMutationFinished(ProfileOperation operation,
                                                  const QString& profileID, const QString& error) {
  ProfileInfo profile;
  profile.id = profileID;
  profilesPane_->handleMutationFinished(operation, profile, error);
}

void LocationsPage::showProfile(const QString& profileID) {
  profilesTabCurrent_ = true;
  shownProfile_ = profileID;
}

void LocationsPage::showSearch(const QString& text) {
  profilesTabCurrent_ = false;
  searchText_ = text.trimmed();
}

void LocationsPage::leaveProfilesTab() { profilesTabCurrent_ = false; }
bool LocationsPage::currentItemFlag(int) const { return false; }

bool LocationsPage::revealItemWithFlag(int) {
  ++revealCount_;
  return revealResult_;
}

void LocationsPage::resetViewStateForActiveServer() {}
void LocationsPage::updateViewState() {}
void LocationsPage::clearStatusMessage() {}

}  // namespace velto::gui
