// The install of the embedded ACL assets, run by the service installer.
#include <sys/stat.h>

#include <filesystem>

#include "base/format.h"
#include "base/unicode.h"
#include "config/config.h"
#include "embeddata/embeddata.h"
#include "pac/service.h"
#include "platform/file/atomic_file.h"

namespace velto::pac {

namespace fs = std::filesystem;

namespace {

Status EnsureOpenDir(const fs::path& dir) {
  if (Status st = platform::EnsureDir(dir, 0755); !st) return st;
  // An existing directory keeps its mode in EnsureDir; the assets must be readable by everyone.
  if (::chmod(dir.c_str(), 0755) != 0) {
    return Fail(
        Error::FromCode(std::error_code(errno, std::generic_category()), "chmod " + dir.native()));
  }
  return {};
}

// One file: its parent made first, then written through a temporary file and renamed over it.
Status writeACLAssetFileAtomic(const fs::path& path, std::string_view data) {
  if (Status st = platform::EnsureDir(path.parent_path(), 0755); !st) return st;
  return platform::WriteFileAtomic(path, data, {.mode = 0644, .what = "acl asset"});
}

}  // namespace

Status InstallACLAssets(std::string_view dir_in) {
  std::string dir = unicode::TrimSpace(dir_in);
  if (dir.empty()) dir = config::defaultACLAssetsDirFunc();
  if (!fs::path(dir).is_absolute()) {
    return Fail(errors::Errorf("acl assets dir must be absolute: %s", dir));
  }
  std::string clean = fs::path(dir).lexically_normal().native();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  const fs::path root(clean);
  if (Status st = EnsureOpenDir(root); !st) {
    return Fail(errors::Errorf("install embedded acl assets: %w", st.error()));
  }
  for (const embeddata::File& f : embeddata::Files()) {
    if (Status st = writeACLAssetFileAtomic(root / fs::path(f.path), f.data); !st) {
      return Fail(errors::Errorf("install embedded acl assets: %w", st.error()));
    }
  }
  return {};
}

}  // namespace velto::pac
