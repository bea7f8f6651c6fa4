// The state records that every part of the daemon, the command line and the GUI pass around.
#pragma once

#include "state/catalog_record.h"           // IWYU pragma: export
#include "state/daemon_status.h"     // IWYU pragma: export
#include "state/diagnostics.h"       // IWYU pragma: export
#include "state/log_entry.h"         // IWYU pragma: export
#include "state/killswitch.h"        // IWYU pragma: export
#include "state/language.h"          // IWYU pragma: export
#include "state/lookup.h"            // IWYU pragma: export
#include "state/mode.h"              // IWYU pragma: export
#include "state/persistent_state.h"  // IWYU pragma: export
#include "state/words.h"             // IWYU pragma: export
