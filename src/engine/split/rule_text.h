// The one reader of rule text: custom rule files, built-in and downloaded lists, zone files, and
// the rules the control service reads, imports and validates all become lines here, so that a
// list validates exactly as it later compiles.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velto::split {

// The lines of a rule text. "\r\n", a lone "\r" and "\n" each end a line; a line end at the very
// end of the text ends the last line and starts no empty one. Byte-order marks (U+FEFF) at the
// start of the text are dropped: an editor's mark would otherwise glue itself to the first rule,
// which then never matches. An empty text has no lines.
std::vector<std::string> SplitRuleText(std::string_view text);

}  // namespace velto::split
