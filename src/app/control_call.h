// The command line's one way to run a control client call on its own thread.
#pragma once

#include "control/client/sync_call.h"

namespace velto::app {

using control::client::runControlCall;

}  // namespace velto::app
