// What the placeholder window shows at start: the daemon's state from one status request.
#pragma once

#include <QString>

#include "gui/app/options.h"

namespace velto::gui {

// The label's text after one GET "/v1/status" of 500 ms on the options' address.
QString startupDaemonState(const AppOptions& options);

}  // namespace velto::gui
