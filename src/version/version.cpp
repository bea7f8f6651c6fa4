#include "version/version.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "base/unicode.h"

#ifndef VELTO_BUILTIN_VERSION
#define VELTO_BUILTIN_VERSION "2.5.0-rc+26120801"
#endif

namespace velto::version {

namespace {

constexpr std::string_view kDevVersion = "2.5.0-dev";

std::string_view beforeFirst(std::string_view s, char c) {
  auto pos = s.find(c);
  return pos == std::string_view::npos ? s : s.substr(0, pos);
}

std::string buildHourText(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  if (localtime_r(&secs, &local) == nullptr) return "00000000";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d%02d%02d%02d", local.tm_year % 100, local.tm_mon + 1,
                local.tm_mday, local.tm_hour);
  return buf;
}

// build() gives the build time; it is asked for only when a dev version takes its hour, so that
// every other start reads no link and no file for it.
template <typename BuildTime>
std::string effectiveVersionWith(std::string_view raw, BuildTime build) {
  std::string v = unicode::TrimSpace(raw);
  if (v.empty() || unicode::EqualFold(v, "dev")) v = kDevVersion;
  if (auto plus = v.find('+'); plus != std::string::npos) {
    if (!unicode::TrimSpace(std::string_view(v).substr(plus + 1)).empty()) return v;
  }
  if (auto [base, ok] = devBaseVersion(v); ok) return base + "-dev+" + buildHourText(build());
  return v;
}

}  // namespace

std::string_view Builtin() { return VELTO_BUILTIN_VERSION; }

std::string Effective() { return effectiveVersionWith(Builtin(), devVersionBuildTime); }

std::string effectiveVersion(std::string_view raw, std::chrono::system_clock::time_point build) {
  return effectiveVersionWith(raw, [build] { return build; });
}

std::pair<std::string, bool> devBaseVersion(std::string_view raw) {
  std::string v = unicode::TrimSpace(raw);
  if (v.empty()) return {"", false};
  std::string_view head = beforeFirst(v, '+');
  auto dash = head.find('-');
  if (dash == std::string_view::npos || !unicode::EqualFold(head.substr(dash + 1), "dev")) {
    return {"", false};
  }
  return releaseBaseVersion(head.substr(0, dash));
}

std::pair<std::string, bool> releaseBaseVersion(std::string_view raw) {
  std::string v = unicode::TrimSpace(raw);
  std::string_view base = beforeFirst(beforeFirst(v, '+'), '-');
  int parts = 0;
  size_t start = 0;
  while (true) {
    size_t dot = base.find('.', start);
    std::string_view part = base.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) return {"", false};
    for (char c : part) {
      if (c < '0' || c > '9') return {"", false};
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts != 3) return {"", false};
  return {std::string(base), true};
}

std::chrono::system_clock::time_point devVersionBuildTime() {
  auto now = std::chrono::system_clock::now();
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return now;
  path[n] = '\0';
  struct stat st {};
  if (stat(path, &st) != 0) return now;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace velto::version
