// Writing a request as per-connection options, and the replaceable calls built on it.
#include "base/format.h"
#include "base/unicode.h"
#include "netaddr/text.h"
#include "platform/machine/winerror.h"
#include "platform/sysproxy/utf16.h"
#include "privileged/privileged.h"

namespace velto::privileged {

using platform::sysproxy::fromUTF16;
using platform::sysproxy::toUTF16;

namespace sp = platform::sysproxy;

Result<std::vector<windowsProxyOptionSpec>> windowsProxyOptionSpecsForRequest(
    const ProxyRequest& req) {
  using S = windowsProxyOptionSpec;
  if (req.Mode == "off") {
    return std::vector<S>{{sp::kPerConnFlags, sp::kProxyTypeDirect, ""},
                          {sp::kPerConnProxyServer, 0, ""},
                          {sp::kPerConnProxyBypass, 0, ""},
                          {sp::kPerConnAutoconfigURL, 0, ""}};
  }
  if (req.Mode == "pac" || req.Mode == "auto") {
    std::string url = unicode::TrimSpace(req.PacURL);
    if (url.empty()) return std::unexpected(Error::New("windows pac proxy requires pac url"));
    return std::vector<S>{
        {sp::kPerConnFlags, sp::kProxyTypeDirect | sp::kProxyTypeAutoProxyURL, ""},
        {sp::kPerConnAutoconfigURL, 0, std::move(url)},
        {sp::kPerConnProxyServer, 0, ""},
        {sp::kPerConnProxyBypass, 0, ""}};
  }
  if (req.Mode == "global") {
    const std::string host = unicode::TrimSpace(req.Host);
    const std::string port = unicode::TrimSpace(req.Port);
    if (host.empty() || port.empty()) {
      return std::unexpected(Error::New("windows global proxy requires host and port"));
    }
    return std::vector<S>{{sp::kPerConnFlags, sp::kProxyTypeDirect | sp::kProxyTypeProxy, ""},
                          {sp::kPerConnProxyServer, 0, "http=" + netaddr::JoinHostPort(host, port)},
                          {sp::kPerConnProxyBypass, 0, "<local>"},
                          {sp::kPerConnAutoconfigURL, 0, ""}};
  }
  return std::unexpected(errors::Errorf("unsupported windows proxy mode %q", req.Mode));
}

Result<std::vector<sp::PerConnOption>> windowsBuildInternetPerConnOptions(
    const std::vector<windowsProxyOptionSpec>& specs) {
  if (specs.empty()) return std::unexpected(Error::New("windows proxy options are empty"));
  std::vector<sp::PerConnOption> out;
  out.reserve(specs.size());
  for (const windowsProxyOptionSpec& s : specs) {
    if (s.Option == sp::kPerConnFlags) {
      out.push_back({.Option = s.Option, .Flags = s.Flags});
      continue;
    }
    // A wide string ends at its first NUL, so a text holding one cannot be passed whole.
    if (s.Value.find('\0') != std::string::npos) {
      return std::unexpected(
          errors::Errorf("encode wininet option %d: %w", s.Option, Error::New("invalid argument")));
    }
    out.push_back({.Option = s.Option, .Value = toUTF16(s.Value)});
  }
  return out;
}

namespace {

// InternetSetOptionW on the store: the option number and its list, or none.
Status internetSetOption(sp::UserProxyStore& store, uint32_t option,
                         const std::vector<sp::PerConnOption>* list) {
  Status st = store.SetOption(option, list);
  if (!st && platform::IsWinErr(st.error(), 0)) {
    return std::unexpected(errors::Errorf("InternetSetOptionW(%d) failed", option));
  }
  return st;
}

}  // namespace

Status windowsSetSystemProxy(const Context& ctx, sp::UserProxyStore& store,
                             const ProxyRequest& req) {
  if (Error e = ctx.Err()) return std::unexpected(e);
  Result<std::vector<windowsProxyOptionSpec>> specs = windowsProxyOptionSpecsForRequest(req);
  if (!specs) return std::unexpected(specs.error());
  Result<std::vector<sp::PerConnOption>> options = windowsBuildInternetPerConnOptions(*specs);
  if (!options) return std::unexpected(options.error());
  if (Status st = internetSetOption(store, sp::kInternetOptionPerConnectionOption, &*options);
      !st) {
    return std::unexpected(errors::Errorf("set wininet proxy options: %w", st.error()));
  }
  if (Status st = internetSetOption(store, sp::kInternetOptionProxySettingsChanged, nullptr); !st) {
    return std::unexpected(errors::Errorf("notify wininet proxy settings changed: %w", st.error()));
  }
  if (Status st = internetSetOption(store, sp::kInternetOptionRefresh, nullptr); !st) {
    return std::unexpected(errors::Errorf("refresh wininet proxy settings: %w", st.error()));
  }
  return {};
}

Status Client::SetSystemProxy(const Context& ctx, const ProxyRequest& req) const {
  if (Error e = ctx.Err()) return std::unexpected(e);
  return windowsSetSystemProxy(ctx, *store_, req);
}

Status Client::ClearSystemProxy(const Context& ctx) const {
  return SetSystemProxy(ctx, ProxyRequest{.Mode = "off"});
}

}  // namespace velto::privileged
