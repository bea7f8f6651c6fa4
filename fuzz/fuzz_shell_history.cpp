// The interactive history file's loader over any content: at most the limit of entries, each
// trimmed, non-empty and free of a password; the password test itself on every line.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/shell.h"
#include "base/unicode.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  for (int limit : {0, 3, app::kInteractiveHistoryLimit}) {
    auto h = app::parseInteractiveHistory(content, limit);
    if (!h) continue;
    if (h->size() > static_cast<size_t>(limit < 0 ? 0 : limit)) std::abort();
    for (const auto& e : *h) {
      if (e.empty() || unicode::TrimSpace(e) != e) std::abort();
      if (app::historyLineCarriesPassword(e)) std::abort();
    }
  }
  return 0;
}
