// URLs through the installer download's redirect rule and a resolved download's validation: a
// redirect or an artifact that passes is always an https URL with a host and no user
// information, the rule never follows a fifth redirect, and a validated record has a trimmed
// version, a positive number and size, a bare file name and a 64-digit lower-case digest.
//
// Input: the first byte gives the number of earlier requests and the size's sign; the rest,
// split at the first newline, is a URL and then a file name and digest split at the next.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/url/parse.hpp>

#include "base/unicode.h"
#include "update/download.h"

using namespace velto;

namespace {

bool isLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The URL as an independent parse sees it: https, a host, no user information.
bool safeURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  return unicode::ToLower(u->scheme()) == "https" && !u->encoded_host().empty() &&
         !u->has_userinfo();
}

std::string_view cut(std::string_view& rest) {
  const size_t nl = rest.find('\n');
  std::string_view head = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return head;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int requests = data[0] & 0x07;
  const bool negative = (data[0] & 0x80) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string url(cut(rest));
  const std::string name(cut(rest));
  const std::string sha(rest);

  if (update::guiUpdateRedirectPolicy(url, requests)) {
    if (requests > 4 || !safeURL(url)) std::abort();
  }

  update::GUIUpdateResolvedDownload d{
      .VersionCode = name,
      .VersionNum = negative ? -1 : 7,
      .FileName = name,
      .Artifact = {.URL = url, .SHA256 = sha, .SizeBytes = negative ? 0 : 42}};
  if (update::validateGUIUpdateResolvedDownload(&d)) {
    if (negative) std::abort();
    if (!safeURL(d.Artifact.URL) || !isLowerHex64(d.Artifact.SHA256)) std::abort();
    if (d.VersionCode.empty() || d.VersionCode != unicode::TrimSpace(d.VersionCode)) std::abort();
    if (d.FileName.empty() || d.FileName == "." || d.FileName == ".." ||
        d.FileName.find('/') != std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
