// The parts of a URL the backend client checks, from one strict parse.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velto::apiutil {

struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;    // without brackets, percent escapes decoded; empty for none
  std::string port;
  std::string path;
  bool has_userinfo = false;
  bool has_query = false;
  bool has_fragment = false;
};

// nullopt when the text is no absolute URI.
std::optional<ParsedURL> ParseURL(std::string_view text);

}  // namespace velto::apiutil
