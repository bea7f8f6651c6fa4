// Files compiled into the program from the source tree's assets/embeddata folder: the PAC
// templates, the GFW list seed and the built-in split lists. The same tree is what the ACL assets
// install writes into a directory, so a path here is also the file's path below that directory.
//
// The bytes live in the program image for its whole life; everything here is read-only and safe
// from any thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace velto::embeddata {

struct File {
  std::string_view path;  // relative, "/" separated, e.g. "pac/template-global.pac"
  std::string_view data;
};

// Every embedded file, sorted by path.
std::span<const File> Files();
// The bytes of one file, or nothing when no file has that path.
std::optional<std::string_view> Read(std::string_view path);

// The desktop program's files that the service install puts beside the daemon (assets/gui: the
// service recovery helper, "daemon-recovery.sh"), kept apart from the tree above.
std::optional<std::string_view> ReadGUI(std::string_view path);

}  // namespace velto::embeddata
