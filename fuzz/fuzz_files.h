// Shared by the fuzz targets of file formats: a private directory for the whole run and a
// store's paths inside it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.h"

namespace velto::fuzzing {

// Made once per process under TMPDIR (or /tmp); the fuzzer's process ends with it in place.
inline const std::string& RunDir() {
  static const std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/velto-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  return dir;
}

inline config::Paths PathsIn(const std::string& dir) {
  config::Paths p;
  p.ConfigDir = dir;
  p.RuntimeDir = dir + "/run";
  p.LogDir = dir + "/run/logs";
  p.StateFile = dir + "/state.json";
  p.CredentialsKeyFile = dir + "/credentials.key";
  p.ProfilesDir = dir + "/profiles";
  return p;
}

inline void WriteWhole(const std::string& path, std::string_view data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size()) std::abort();
  std::fclose(f);
}

}  // namespace velto::fuzzing
