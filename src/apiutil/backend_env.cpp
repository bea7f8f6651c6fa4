#include "apiutil/backend_env.h"

#include <cstdlib>

#include "apidomainhash/apidomainhash.h"
#include "base/unicode.h"

namespace velto::apiutil {
namespace {

std::string EnvText(const char* name) {
  const char* v = std::getenv(name);
  return v ? unicode::TrimSpace(v) : std::string();
}

}  // namespace

BackendEnv ServiceBackendEnv(Clock& clock) {
  BackendEnv env{.clock = clock};
  env.builtin = defaults::decodeBuiltinAPIBaseURLs();
  env.current_date_base_urls = apidomainhash::SmartAPICurrentBaseURLs;
  env.historical_date_base_urls = apidomainhash::SmartAPIHistoricalBaseURLs;
  env.directory_url = EnvText("VELTO_API_DOMAINS_CDN_URL");
  env.directory_disabled = !EnvText("VELTO_DISABLE_API_DOMAINS_CDN").empty();
  env.fetch_user_agent = EnvText("VELTO_HTTP_FETCH_USER_AGENT");
  return env;
}

}  // namespace velto::apiutil
