// The remembered password as the state file stores it (the saved-credentials record, JSON from
// the input) opened under a credentials key file whose content also comes from the input (the
// first byte says how many of the following bytes it takes). Nothing may crash; a key file of
// the wrong size is an error, never a new key over it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz_files.h"
#include "platform/file/atomic_file.h"
#include "state/remembered_password.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const config::Paths paths = fuzzing::PathsIn(fuzzing::RunDir());
  const size_t key_len = std::min<size_t>(data[0] % 40, size - 1);
  const std::string_view key(reinterpret_cast<const char*>(data + 1), key_len);
  const std::string_view record(reinterpret_cast<const char*>(data + 1 + key_len),
                                size - 1 - key_len);
  fuzzing::WriteWhole(paths.CredentialsKeyFile, key);
  state::SavedCredentials saved;
  if (!json::Unmarshal(record, saved)) return 0;
  (void)state::LoadRememberedPassword(saved, paths);
  // The key file is never replaced by the load.
  Result<std::string> after = platform::ReadFile(paths.CredentialsKeyFile);
  if (!after || *after != key) std::abort();
  return 0;
}
