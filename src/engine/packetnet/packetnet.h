// The packet engine's network code: the network plans of the two transports (plans.h), the
// status built from a plan with the text forms of routes (status.h), and the network
// configuration's logging channel (logging.h). The packet controller sits above it; the code
// that applies a plan to the machine and follows the primary route joins it here.
#pragma once

#include "engine/packetnet/logging.h"
#include "engine/packetnet/plans.h"
#include "engine/packetnet/status.h"
