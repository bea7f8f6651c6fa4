// The current user's proxy settings as read (flags, proxy-server string, auto-config URL) through
// parsing, both normalisations, matching, ownership and the text forms: a state matches the
// request it normalises to, the generic normalisation never disagrees with the Windows one, the
// program's own PAC URL is owned under a hint of itself, and a global request written out for a
// plain host reads back as the same request.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/sysproxy/utf16.h"
#include "privileged/privileged.h"

using namespace velto;
namespace sp = platform::sysproxy;

namespace {

bool plainHost(std::string_view h) {
  for (char c : h) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':')) {
      return false;
    }
  }
  return !h.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t flags = data[0] & 0x0f;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t nl = rest.find('\n');
  const std::string proxy(rest.substr(0, nl));
  const std::string pac(nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1));

  sp::UserProxyStore store;
  store.UserSet({.Flags = flags,
                 .ProxyServer = platform::sysproxy::toUTF16(proxy),
                 .AutoConfigURL = platform::sysproxy::toUTF16(pac)});
  Result<privileged::ObservedProxyState> got =
      privileged::ReadSystemProxyState(Context::Background(), store);
  if (!got) std::abort();
  const privileged::ObservedProxyState& s = *got;

  auto [generic, generic_ok] = privileged::NormalizeProxyState(s);
  auto [windows, windows_ok] = privileged::NormalizeWindowsProxyState(s);
  if (generic_ok && (!windows_ok || !(generic == windows))) std::abort();
  if (generic_ok != privileged::MatchesProxyRequest(s, generic)) std::abort();
  if (windows_ok != privileged::MatchesWindowsProxyRequest(s, windows)) std::abort();
  if (privileged::formatWindowsObservedProxyState(s).empty()) std::abort();
  if (windows_ok && windows.Mode == "pac" &&
      !privileged::MatchesVeltoOwnershipHint({.PACURLs = {windows.PacURL}}, s)) {
    std::abort();
  }
  (void)privileged::MatchesVeltoOwnershipHint(
      {.PACURLs = {pac, "http://127.0.0.1:8090/pac?v=2"}, .HTTPProxyEndpoints = {proxy}}, s);

  if (windows_ok && windows.Mode == "global" && plainHost(windows.Host) &&
      plainHost(windows.Port)) {
    store.Reset();
    if (!privileged::Client(store).SetSystemProxy(Context::Background(), windows)) std::abort();
    Result<privileged::ObservedProxyState> back =
        privileged::ReadSystemProxyState(Context::Background(), store);
    if (!back || !privileged::MatchesWindowsProxyRequest(*back, windows)) std::abort();
  }
  return 0;
}
