// Shared by the split settings' tests: a result as JSON with a path written as a short label, or
// "error: " and the error's text, so that tables compare one string.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"

namespace velto::control {

template <typename T>
std::string ShowSplitResult(const Result<T>& r, const std::string& path, const std::string& label) {
  if (!r) return "error: " + r.error().Message();
  std::string s = json::Marshal(*r);
  for (size_t at; (at = s.find(path)) != std::string::npos;) s.replace(at, path.size(), label);
  return s;
}

}  // namespace velto::control
