// Base URLs as the user, the state file and the domain directory supply them: the strict URL
// parse, the normalisation and the rule that decides which base URLs may carry credentials.
// A URL judged fit to carry the password is https, or plain http to a loopback host.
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
  // Normalising is not idempotent by design (a trailing "/" is cut after the blanks are, so
  // "x /" keeps a blank): only that it copes is checked, and that a normalised base URL judged
  // fit to carry credentials still is once its scheme is known.
  const std::string n = defaults::NormalizeAPIBaseURL(text);
  (void)defaults::normalizeBaseURL(text);
  if (apiutil::secureAPIBaseURL(n)) {
    std::optional<apiutil::ParsedURL> v = apiutil::ParseURL(n);
    if (!v || (v->scheme != "https" && v->scheme != "http")) std::abort();
  }
  return 0;
}
