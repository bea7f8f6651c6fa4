// What a profile content update carries, as the control API hands it to the service.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velto::control {

struct profileContentUpdate {
  std::string Name;
  std::string Region;
  std::vector<std::string> Tags;
  std::string Profile;                         // the reference
  std::optional<std::string> MetadataVersion;  // plays no part: the revision is the check
  std::string Content;
  std::string Revision;
};

}  // namespace velto::control
