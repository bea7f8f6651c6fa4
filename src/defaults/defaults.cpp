#include "defaults/defaults.h"

#include <cstdio>
#include <cstdlib>

#include "defaults/builtin_urls.h"
#include "base/unicode.h"
#include "sensitive/sensitive.h"

namespace velto::defaults {
namespace {

inline const Error ErrInvalidBuiltinURL = Error::Sentinel("invalid obfuscated API base URL");

std::string_view TrimBoth(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// A built-in text that does not open is a broken build: there is nothing sensible to run with.
template <size_t N>
std::vector<std::string> decodeAPIBaseURLs(const std::array<std::string_view, N>& texts) {
  std::vector<std::string> out;
  out.reserve(N);
  for (std::string_view t : texts) {
    Result<std::string> url = sensitive::OpenStaticString(t);
    if (!url) {
      std::fprintf(stderr, "%s\n", ErrInvalidBuiltinURL.Message().c_str());
      std::abort();
    }
    out.push_back(std::move(*url));
  }
  return out;
}

}  // namespace

bool hasHTTPOrHTTPSScheme(std::string_view text) {
  const std::string lower = unicode::ToLower(text);
  return lower.starts_with("http://") || lower.starts_with("https://");
}

std::string normalizeBaseURL(std::string_view text) {
  const std::string trimmed = unicode::TrimSpace(text);
  std::string_view s = TrimBoth(trimmed, '"');
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string NormalizeAPIBaseURL(std::string_view text) {
  std::string s = normalizeBaseURL(text);
  if (s.empty() || hasHTTPOrHTTPSScheme(s) || s.find("://") != std::string::npos) return s;
  return normalizeBaseURL((s.starts_with("//") ? "https:" : "https://") + s);
}

BuiltinAPIBaseURLs decodeBuiltinAPIBaseURLs() {
  return {decodeAPIBaseURLs(kPrimaryAPIBaseURLs), decodeAPIBaseURLs(kFallbackAPIBaseURLs)};
}

std::vector<std::string> DefaultAPIBaseURLs() {
  BuiltinAPIBaseURLs b = decodeBuiltinAPIBaseURLs();
  std::vector<std::string> out = std::move(b.primary);
  for (std::string& url : b.fallback) out.push_back(std::move(url));
  return out;
}

Result<std::string> defaultAPIDomainsCDNURL() {
  Result<std::string> url = sensitive::OpenStaticString(kAPIDomainsCDNURL);
  if (!url) return Fail(ErrInvalidBuiltinURL);
  return url;
}

}  // namespace velto::defaults
