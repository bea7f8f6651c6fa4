// The backend's catalog payload (tiers, their channel lists and their level tree) turned into
// the catalog record: the de-duplicated node list and one tab per tier. The caller fills the
// catalog's other fields (schema version, language, times, revisions, stale flag).
#pragma once

#include <string_view>

#include "base/error.h"
#include "state/catalog_record.h"

namespace velto::catalogpayload {

// Sets only Nodes and Tabs. A payload that is not valid JSON for the payload's shapes (a value
// of the wrong type included) fails with "decode catalog payload: %w"; a payload without data
// gives an empty catalog.
Result<state::Catalog> ParseCatalogJSON(std::string_view payload);

}  // namespace velto::catalogpayload
