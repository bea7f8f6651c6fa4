// A state file as the store loads it: the whole load path, with the sealed fields of the
// protected block opened (input blocks are often sealed under the real key, seeded from the
// tests' fixtures) and every migration applied. Whatever loads must save and load again to the
// same state.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz_files.h"
#include "log/logx/logx.h"
#include "state/language.h"
#include "state/store.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool kHooks = [] {
    state::environmentLookupFunc = [](std::string_view) { return std::string(); };
    logx::SetOutput([](std::string_view) {});  // dropped sealed fields are logged
    return true;
  }();
  (void)kHooks;
  static const config::Paths paths = fuzzing::PathsIn(fuzzing::RunDir());
  static state::Store store(paths, SystemClock::Default());
  fuzzing::WriteWhole(paths.StateFile, std::string_view(reinterpret_cast<const char*>(data), size));
  Result<state::PersistentState> st = store.Load();
  if (!st) return 0;
  // A loaded state saves (sealing what must be sealed) and loads back unchanged.
  Result<state::PersistentState> saved =
      store.Update([](state::PersistentState&) -> Status { return {}; });
  if (!saved) return 0;  // e.g. the missing-profile guard
  Result<state::PersistentState> again = store.Load();
  if (!again) std::abort();
  again->StoreRevision = saved->StoreRevision = 0;
  if (json::Marshal(*again) != json::Marshal(*saved)) std::abort();
  return 0;
}
