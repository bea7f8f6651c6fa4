// The rule engine's reading and checking of the user's custom split rule files, as the control
// service's split settings use them: a file is split into lines and checked exactly as the
// runtime later compiles it, without the service linking the rule engine.
//
// Threads: stateless; every call is safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velto::splitrules {

class Compiler {
 public:
  virtual ~Compiler() = default;
  // The raw lines of a rule text, as the rule engine reads every list.
  virtual std::vector<std::string> Lines(std::string_view text) const = 0;
  // Whether the lines compile as the rules of the named list; the rule engine's error if not.
  virtual Status Check(std::string_view list, const std::vector<std::string>& lines) const = 0;
};

}  // namespace velto::splitrules
