// Reads arbitrary bytes as a downloaded built-in split list, checked as the refresh checks it
// before renaming it into place, under each of the four lists' names. Whatever the bytes: the
// check never crashes; a refusal names the list; and the lines are judged one by one, so a list
// passes exactly when each of its lines passes alone.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.h"
#include "splitassets/splitassets.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (std::string_view file : config::kSplitBuiltinLists) {
    const Status whole = splitassets::validateBuiltinList(file, in);
    if (!whole && !whole.error().Message().starts_with("validate split ACL list " +
                                                        std::string(file) + ": ")) {
      abort();
    }
    if (file != config::kSplitBuiltinLists[0]) continue;  // the lines alone: once is enough
    bool each = true;
    size_t lines = 0;
    for (size_t start = 0; start <= in.size() && lines < 64; ++lines) {
      size_t end = in.find('\n', start);
      if (end == std::string_view::npos) end = in.size();
      each = each && static_cast<bool>(splitassets::validateBuiltinList(
                         file, in.substr(start, end - start)));
      start = end + 1;
    }
    if (lines < 64 && each != static_cast<bool>(whole)) abort();
  }
  return 0;
}
