// The remembered password: sealed with secretbox under a random 32-byte key kept in its own file
// (the credentials key file), so that the state file alone does not reveal it.
//
// The key file is made once, the first time a key is needed, and never rewritten. Creation is
// exclusive across processes: the key is written and flushed to a temporary file that is then
// linked into place only if no key file exists yet, and a process that loses that race reads the
// winner's key. So two processes can never seal passwords under different keys.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "config/config.h"
#include "state/persistent_state.h"

namespace velto::state {

// A new record with the password sealed under the credentials key; writes nothing but the key
// file (when missing). Runs inside a change of the state, under the store's locks.
Result<SavedCredentials> StoreRememberedPassword(std::string_view username,
                                                 std::string_view password,
                                                 const config::Paths& paths);
// Opens the remembered password. A missing key file makes a new key, after which the stored
// password no longer opens.
Result<std::string> LoadRememberedPassword(const std::optional<SavedCredentials>& saved,
                                           const config::Paths& paths);

// The 32-byte key, created when the key file is missing. A file of another size is reported on
// every use and never repaired.
Result<std::array<uint8_t, 32>> ensureCredentialsKey(const config::Paths& paths);

// The current time in UTC.
Time nowUTC();

}  // namespace velto::state
