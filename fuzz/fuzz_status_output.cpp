// Any bytes read as a daemon status the way the control client decodes a reply, then printed as
// the status report at a width taken from the input, as the short operation results and as JSON:
// nothing crashes and the text carries no raw control character.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/output.h"
#include "base/unicode.h"
#include "control/api/api.h"
#include "state/daemon_status.h"

using namespace velto;

namespace {

void checkText(std::string_view text) {
  if (!unicode::ValidUTF8(text)) std::abort();
  size_t i = 0;
  while (i < text.size()) {
    unicode::DecodedRune r = unicode::DecodeRune(text.substr(i));
    char32_t c = r.rune;
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f || (c >= 0x80 && c <= 0x9f)) {
      std::abort();
    }
    i += static_cast<size_t>(r.width);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int width = data[0];  // 0 stands for no console
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  state::DaemonStatus st;
  if (!control::api::decodeJSONBody(body, st)) return 0;

  app::StringWriter text(width);
  app::writeStatusText(text, st);
  app::writeConnectResultText(text, width % 2 == 0, st);
  app::writeDisconnectResultText(text, st);
  app::writeInteractiveSummary(text, "1.0", st);
  checkText(text.str());

  app::StringWriter json;
  if (!app::writeStatusJSON(json, st)) std::abort();
  if (json.str().empty() || json.str().back() != '\n') std::abort();
  return 0;
}
