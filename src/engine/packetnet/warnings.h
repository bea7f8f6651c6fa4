// What a network configuration warning may show of an error: the addresses inside network
// errors are redacted piece by piece (a network operation error's address becomes its "ip#" or
// "host#" token, port dropped; a lookup error shows its name and server as tokens), the wording
// kept. The warning channel (logging.h) passes every error argument through it, and the whole
// message through the free-text redaction after.
//
// Threads: no state; any thread.
#pragma once

#include <string>

#include "base/error.h"

namespace velto::packetnet {

// The error's text with the addresses of the network errors in its chain redacted; "" for no
// error. An error the rules do not know keeps its text.
std::string redactNetworkWarningError(const Error& err);

}  // namespace velto::packetnet
