// Validates arbitrary bytes as imported profile text, as both imports and the editor do: every
// failure must be an invalid-input error, and what passes must be text the store can hold.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/sentinels.h"
#include "base/unicode.h"
#include "state/profile_loaders.h"
#include "state/profile_store.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  (void)state::ValidProfileJSONUnicode(content);
  (void)state::veltosocksProfileVersion(content);
  (void)state::detectProfileProtocol("fuzz.conf", content);
  for (const char* protocol : {"veltosocks", "wireguard", "openvpn"}) {
    state::Profile p;
    p.Name = "fuzz";
    p.Protocol = protocol;
    Status s = state::validateProfilePayload(state::resolveProfileData, content, "127.0.0.1", 1080,
                                             size % 2 == 0, p);
    if (!s && !errors::Is(s.error(), ErrInvalidInput)) std::abort();
    if (s && (content.size() > state::kMaxProfileContent || !unicode::ValidUTF8(content))) {
      std::abort();
    }
  }
  return 0;
}
