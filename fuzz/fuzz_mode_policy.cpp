// The words after "mode proxy" and "mode veltovpn": the input is cut into words at line feeds,
// the first byte picks the transport. A returned profile is normalised already, and every
// failure is a usage error with one of the parser's fixed messages.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/mode_policy.h"
#include "base/json.h"

using namespace velto;

namespace {

bool knownMessage(std::string_view m) {
  static constexpr std::string_view kPrefixes[] = {
      "ambiguous mode policy ",
      "unknown mode policy ",
      "mode proxy ",
      "mode veltovpn ",
      "split default route must be direct or tunnel",
      "proxy split default route must be direct or proxy",
      "custom-rules and exclude-custom-rules cannot be used together",
      "direct-lan and tunnel-lan cannot be used together",
      "direct-lan and proxy-lan cannot be used together",
      "unknown veltovpn split option ",
      "unknown proxy split option ",
      "invalid split region ",
      "region option requires at least one region",
  };
  for (std::string_view p : kPrefixes) {
    if (m.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string transport = (data[0] & 1) ? "proxy" : "veltovpn";
  std::vector<std::string> words;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  while (!rest.empty() && words.size() < 64) {
    const size_t nl = rest.find('\n');
    words.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  Result<app::modePolicyArgs> r = app::parseModePolicyArgs(transport, words);
  if (!r) {
    auto [code, text] = app::exitStatus(r.error());
    if (code != 2 || !knownMessage(text)) std::abort();
    return 0;
  }
  if (json::Marshal(r->SplitProfile) != json::Marshal(r->SplitProfile.Normalized())) std::abort();
  if (json::Marshal(r->ProxySplitProfile) != json::Marshal(r->ProxySplitProfile.Normalized())) {
    std::abort();
  }
  if (transport == "proxy" && !r->SplitProfile.IsZero()) std::abort();
  if (transport == "veltovpn" && !r->ProxySplitProfile.IsZero()) std::abort();
  return 0;
}
