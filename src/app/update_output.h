// The update command's text form and the rules of the cached update notice.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/output.h"
#include "base/time.h"
#include "state/persistent_state.h"
#include "state/results.h"

namespace velto::app {

// update, current, latest, platform, force, gray_release, recommended_download, the download
// links and the change log; outside text (links, change log) has its control characters escaped.
void writeUpdateStatusText(Writer& w, const state::UpdateStatus& status);

// Whether the notice stays quiet for this command word and its words.
bool cachedUpdateNoticeSuppressed(std::string_view command, const std::vector<std::string>& words);
// The notice's lines for the stored check, and whether one is due at `now`.
std::pair<std::vector<std::string>, bool> cachedUpdateNoticeLines(std::string_view client_version,
                                                                  Time now,
                                                                  const state::UpdateState& state);

// The stored check replaced by `status` checked at `checked_at`; the notice bookkeeping kept only
// for the same current version and latest release, and cleared with reset_notice when the status
// reports a newer release.
void applyUpdateStatus(state::UpdateState& stored, const state::UpdateStatus& status,
                       Time checked_at, bool reset_notice);

}  // namespace velto::app
