// Builders of the imported-profile records the profiles pane and the editor are given: one
// profile, a valid list, and the editable content the daemon hands back. Header-only.
#pragma once

#include <QString>
#include <QStringList>

#include "gui/control/profile_requests.h"
#include "gui/control/runtime_info.h"

namespace velto::testing::gui {

inline ::velto::gui::ProfileInfo profileOf(const QString& id, const QString& name,
                                           const QString& protocol = "veltosocks",
                                           const QString& region = {},
                                           const QStringList& tags = {},
                                           const QString& metadataVersion = "1") {
  return {.id = id, .name = name, .protocol = protocol, .region = region, .tags = tags,
          .metadataVersion = metadataVersion};
}

inline ::velto::gui::ProfilesInfo profilesOf(const QList<::velto::gui::ProfileInfo>& profiles,
                                             const QString& selected = {}) {
  ::velto::gui::ProfilesInfo info;
  info.valid = true;
  info.profiles = profiles;
  info.selected = selected;
  return info;
}

inline ::velto::gui::EditableProfileContent contentOf(const ::velto::gui::ProfileInfo& profile,
                                                      const QString& content,
                                                      const QString& revision) {
  ::velto::gui::EditableProfileContent c;
  c.profile = profile;
  c.content = content;
  c.revision = revision;
  return c;
}

}  // namespace velto::testing::gui
