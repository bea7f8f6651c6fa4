// The installation's device identifier, sent to the backend with its requests: made the first
// time it is needed, then never changed. The store's file lock makes the check and the write
// atomic across processes, so racing processes end with the same identifier.
#pragma once

#include <string>

#include "base/error.h"
#include "state/persistent_state.h"

namespace velto::state {

class Store;

// 16 random bytes as lower-case hex in groups of 8-4-4-4-12 digits (no version bits set).
Result<std::string> GenerateDeviceID();
// The stored identifier (trimmed), made and stored first when there is none.
Result<std::string> EnsureDeviceID(Store* store);
// The persistent state with an identifier guaranteed.
Result<PersistentState> LoadWithDeviceID(Store* store);

}  // namespace velto::state
