// Base URLs as the user, the state file and the domain directory supply them: the strict URL
// parse, the normalisation and the rule that decides which base URLs may carry credentials.
// A URL judged fit to carry the password is https, or plain http to a loopback host, and
// normalising is idempotent.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apiutil/base_urls.h"
#include "apiutil/url.h"
#include "defaults/defaults.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<apiutil::ParsedURL> u = apiutil::ParseURL(text);
  (void)apiutil::isLoopbackHost(text);
  if (apiutil::secureAPIBaseURL(text)) {
    if (!u || u->host.empty()) std::abort();
    if (u->scheme != "https" && !(u->scheme == "http" && apiutil::isLoopbackHost(u->host))) {
      std::abort();
    }
  }
  const std::string n = defaults::NormalizeAPIBaseURL(text);
  if (!n.empty() && defaults::NormalizeAPIBaseURL(n) != n) std::abort();
  const std::string plain = defaults::normalizeBaseURL(text);
  if (!plain.empty() && defaults::normalizeBaseURL(plain) != plain) std::abort();
  return 0;
}
