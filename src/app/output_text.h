// Small text rules that the renderers share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "base/unicode.h"
#include "state/words.h"

namespace velto::app::text {

inline bool blank(std::string_view s) { return unicode::TrimSpace(s).empty(); }

// The value verbatim, or "<none>" when it is empty or only white space.
inline std::string orNone(std::string_view s) {
  return blank(s) ? std::string("<none>") : std::string(s);
}

inline std::string boolWord(bool b) { return b ? "true" : "false"; }

// "bypass-region" is shown under its command-line name.
inline std::string policyWord(const state::ModePolicy& policy) {
  return state::CommandToken(policy);
}

// RFC 3339 with whole seconds.
inline std::string timeText(const Time& t) { return t.FormatRFC3339(); }

inline std::string joinWords(const std::vector<std::string>& words, std::string_view sep = " ") {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(words[i]);
  }
  return out;
}

}  // namespace velto::app::text
