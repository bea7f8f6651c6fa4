// The replies of the four user settings (API base URL, auto-connect, TCP fast open, language), as
// the control API serialises them and the GUI reads them.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "control/api/records.h"
#include "state/language.h"
#include "state/persistent_state.h"

namespace velto::control {

// The settings replies are the control API's own records.
using api::APIURLConfig;
using api::AutoConnectConfig;
using api::LanguageConfig;
using api::TCPFastOpenConfig;

AutoConnectConfig autoConnectConfigFromState(const state::PersistentState& st);
LanguageConfig languageConfigFromState(const state::PersistentState& st);

}  // namespace velto::control
