// The fake-IP owner's account scope and lease-cache configuration, derived from the persistent
// state. The keys are SHA-256 digests bound to the device, so the cache files never hold a raw
// device or account identifier.
#pragma once

#include <string>

#include "engine/interfaces/fakeip_owner.h"
#include "state/persistent_state.h"

namespace velto::control {

// The key of one kind ("device", "id" or "number") of value for a device: 64 lower-case hex
// characters.
std::string fakeIPScopeKey(std::string_view device, std::string_view kind, std::string_view value);

fakeip::FakeIPAccountScope fakeIPPersistentAccount(const state::PersistentState& st);

// The configuration handed to the owner once, at construction; the logger is added by the caller.
fakeip::FakeIPPersistenceConfig fakeIPPersistenceConfig(const state::PersistentState& st,
                                                        const std::string& config_dir);

}  // namespace velto::control
