#include "embeddata/embeddata.h"

#include <algorithm>

namespace velto::embeddata {

namespace detail {
// Written by the build from the assets folder (cmake/embed_files.cmake), sorted by path.
extern const File kFiles[];
extern const size_t kFileCount;
extern const File kGUIFiles[];
extern const size_t kGUIFilesCount;
}  // namespace detail

namespace {

std::optional<std::string_view> Find(std::span<const File> files, std::string_view path) {
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return std::nullopt;
  return it->data;
}

}  // namespace

std::span<const File> Files() { return {detail::kFiles, detail::kFileCount}; }

std::optional<std::string_view> Read(std::string_view path) { return Find(Files(), path); }

std::optional<std::string_view> ReadGUI(std::string_view path) {
  return Find({detail::kGUIFiles, detail::kGUIFilesCount}, path);
}

}  // namespace velto::embeddata
