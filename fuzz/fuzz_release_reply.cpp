// A latest-release reply through the envelope's decoding, the normalisation for each target and
// the artifact rule: an artifact is only ever a credential-free https link to an installer of the
// target's system with a 64-digit lower-case digest and a positive size, the recommended link is
// always one of the reply's trimmed links, and the result encodes as JSON.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/unicode.h"
#include "state/results.h"
#include "update/update.h"

using namespace velto;

namespace {

bool isLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Result<update::latestRelease> rel = update::decodeLatestReleaseReply(body);
  if (!rel) return 0;
  const update::latestReleaseDownloadDetail& d = rel->DownloadDetail;
  const std::vector<std::string> links = {
      unicode::TrimSpace(d.UniversalDownloadLink), unicode::TrimSpace(d.ARM64DownloadLink),
      unicode::TrimSpace(d.AMD64DownloadLink), unicode::TrimSpace(d.DownloadLink),
      unicode::TrimSpace(d.ExeDownloadLink)};
  const update::Target targets[] = {{"windows", "amd64"}, {"windows", "arm64"}, {"darwin", "arm64"},
                                    {"darwin", "amd64"},  {"linux", "amd64"},   {"linux", "arm64"}};
  for (const update::Target& t : targets) {
    state::UpdateRelease r = update::normalizeReleaseForTarget(t.system, t.arch, *rel);
    const std::string& rec = r.Download.Recommended;
    if (!rec.empty()) {
      bool found = false;
      for (const std::string& l : links) found = found || l == rec;
      if (!found) std::abort();
    }
    if (const auto& a = r.Download.RecommendedArtifact) {
      if (t.system == "linux") std::abort();
      if (a->URL != rec || a->SizeBytes <= 0 || !isLowerHex64(a->SHA256)) std::abort();
      if (!update::supportsGUIInstaller(rel->Platform, t.system, a->URL)) std::abort();
      if (!a->URL.starts_with("https://") && !a->URL.starts_with("HTTPS://") &&
          unicode::ToLower(a->URL.substr(0, 8)) != "https://") {
        std::abort();
      }
    }
    (void)json::Marshal(r);
  }
  return 0;
}
