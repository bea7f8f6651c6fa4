// The diag command's option parsers and text forms.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "app/output.h"
#include "base/error.h"
#include "state/results.h"

namespace velto::app {

// The "--json" flag; a leftover word is "diag runtime: unexpected argument %q".
Result<bool> parseDiagRuntimeOptions(const std::vector<std::string>& words);
// ("--json", "--gc").
Result<std::pair<bool, bool>> parseDiagHeapProfileOptions(const std::vector<std::string>& words);

// "collected_at:" (local time; none when unset), "process:" with eight counters aligned under
// two blanks of indent, and the memory classes in byte order of their names.
void writeRuntimeMetricsText(Writer& w, const state::RuntimeMetricsStatus& metrics);
// "heap_profile:  path=... bytes=... gc=... [collected_at=...]", folded under its first field.
void writeHeapProfileText(Writer& w, const state::HeapProfileResult& result);

}  // namespace velto::app
