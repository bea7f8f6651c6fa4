// The earlier desktop client's settings file imported as a whole, ImportQT into a store: the INI
// reader, the byte arrays, the domain list, the listener ports, the cached catalog and the
// remembered password. Whatever imports is what a later load of the store sees.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "desktopimport/desktopimport.h"
#include "fuzz_files.h"
#include "state/language.h"
#include "state/store.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool kHooks = [] {
    state::environmentLookupFunc = [](std::string_view) { return std::string(); };
    return true;
  }();
  (void)kHooks;
  static const std::string dir = fuzzing::RunDir();
  static const config::Paths paths = fuzzing::PathsIn(dir + "/store");
  const std::string ini = dir + "/VeltoRelease.ini";
  fuzzing::WriteWhole(ini, std::string_view(reinterpret_cast<const char*>(data), size));
  std::error_code ec;
  std::filesystem::remove(paths.StateFile, ec);  // each input starts from the defaults
  state::Store store(paths, SystemClock::Default());
  Result<desktopimport::QTImport> got = desktopimport::ImportQT(store, ini);
  if (!got) return 0;
  Result<state::PersistentState> loaded = store.Load();
  if (!loaded) std::abort();
  // Every load applies the legacy base-URL migration, which an imported domain list can trigger.
  state::applyLegacyCustomAPIBaseURL(&got->State);
  loaded->StoreRevision = got->State.StoreRevision = 0;
  // Plain fields hold text as JSON does (bytes that are not UTF-8 are written as U+FFFD) while
  // sealed fields keep their bytes: both records are compared after one trip through the codec.
  auto canonical = [](const state::PersistentState& st) {
    state::PersistentState again;
    if (!json::Unmarshal(json::Marshal(st), again)) std::abort();
    return json::Marshal(again);
  };
  if (canonical(*loaded) != canonical(got->State)) std::abort();
  return 0;
}
