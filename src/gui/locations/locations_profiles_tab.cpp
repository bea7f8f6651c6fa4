// The profiles tab: it exists while the profiles pane holds at least one profile, and a profile
// asked for before the list arrived is shown once the list holds it (unless the user browsed).
#include <QSignalBlocker>
#include <QTabBar>

#include "gui/catalog/catalog_tree_model.h"
#include "gui/locations/locations_page.h"

namespace velto::gui {

// Gives the tab's place in tabKeys_, or -1 when the key is absent or the bar holds too few tabs
// for it. An absent key makes at -1, which passes the test below and is returned as it is; a key
// at 3 with three tabs in the bar also gives -1.
int LocationsPage::profilesTabIndex() const {
  const qsizetype at = tabKeys_.indexOf(QLatin1String(kProfilesTabKey));
  return at < tabBar_->count() ? int(at) : -1;
}

int LocationsPage::firstEnabledTierTab() const {
  for (int tab = 0; tab < tabBar_->count() && tab < tabKeys_.size(); ++tab) {
    if (tabKeys_.at(tab) != QLatin1String(kProfilesTabKey) && tabBar_->isTabEnabled(tab)) {
      return tab;
    }
  }
  return -1;
}

// Adds or removes the tab only when its presence and the pane's profile count disagree, so it can
// be called after every list change. tabKeys_, tabRows_ and the bar are parallel by index and must
// change together.
void LocationsPage::syncProfilesTab() {
  const int existing = profilesTabIndex();
  const bool want = profilesPane_->profileCount() > 0;
  if ((existing >= 0) == want) return;
  // Read before the removal, which makes the bar pick another current tab.
  const bool wasCurrent = isProfilesTabCurrent();
  {
    // Adding or removing a tab can emit currentChanged; blocked, no slot sees the lists and the
    // bar half updated.
    const QSignalBlocker blocker(tabBar_);
    if (want) {
      tabKeys_.append(QLatin1String(kProfilesTabKey));
      // Row -1 marks a tab without a catalog row; tabSourceIndex gives an invalid index for it.
      tabRows_.append(-1);
      tabBar_->addTab(tr("Profiles"));
    } else {
      tabKeys_.removeAt(existing);
      tabRows_.removeAt(existing);
      tabBar_->removeTab(existing);
      if (wasCurrent) {
        // tabChanged leaves currentTabKey_ alone when the profiles tab opens, so it still names
        // the tier tab the user came from. If that tab is gone or disabled, the bar's own choice
        // stands.
        const qsizetype tracked = tabKeys_.indexOf(currentTabKey_);
        if (!currentTabKey_.isEmpty() && tracked >= 0 && tabBar_->isTabEnabled(int(tracked))) {
          tabBar_->setCurrentIndex(int(tracked));
        }
      }
      currentTabKey_ = currentKey();
      setSearchGlobal(searchActive_ && searchScopeTabIndex_ < 0);
    }
  }
  tabBar_->setVisible(want || model_->rowCount() > 0);
  if (wasCurrent) updateViewState();
}

void LocationsPage::setProfiles(const ProfilesInfo& profiles, const QString& error) {
  profilesPane_->setProfiles(profiles, error);
  // An invalid list returns before the pending ID is used, so the request waits for a valid one.
  if (!profiles.valid) return;
  syncProfilesTab();
  // The copy is needed: showProfile takes a reference and clears the member before selecting, so
  // passing the member itself would select an empty ID.
  const QString pending = pendingProfileId_;
  pendingProfileId_.clear();
  if (!pending.isEmpty() && profilesPane_->containsProfile(pending)) showProfile(pending);
}

void LocationsPage::handleProfileMutationFinished(ProfileOperation operation,
                                                  const ProfileInfo& profile,
                                                  const QString& error) {
  profilesPane_->handleMutationFinished(operation, profile, error);
  if (profile.id.isEmpty()) return;
  syncProfilesTab();
  // Only an import moves the user to the profile; other operations just bring the tab in line.
  if (operation == ProfileOperation::Import && profilesPane_->containsProfile(profile.id)) {
    showProfile(profile.id);
  }
}

void LocationsPage::handleProfileMutationFinished(ProfileOperation operation,
                                                  const QString& profileID,
                                                  const QString& error) {
  ProfileInfo profile;
  profile.id = profileID;
  handleProfileMutationFinished(operation, profile, error);
}

void LocationsPage::showProfile(const QString& profileID) {
  const int tab = profilesTabIndex();
  if (tab < 0 || !profilesPane_->containsProfile(profileID)) {
    pendingProfileId_ = profileID;
    return;
  }
  pendingProfileId_.clear();
  tabBar_->setCurrentIndex(tab);
  profilesPane_->selectProfile(profileID);
}

void LocationsPage::leaveProfilesTab() {
  // Dropped even when another tab is current, or a later list would pull the user back to the
  // profiles.
  pendingProfileId_.clear();
  if (!isProfilesTabCurrent()) return;
  const int tab = firstEnabledTierTab();
  if (tab >= 0) tabBar_->setCurrentIndex(tab);
}

}  // namespace velto::gui
