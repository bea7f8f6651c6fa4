// Tab completion and usage hints over any line and cursor: the completion at the cursor, the
// token, the hints and the display cut. Nothing may crash; a changed line keeps its cursor
// inside it, and the cut never makes a label longer than the width allows.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/completion.h"
#include "app/line_editor.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const long cursor = static_cast<long>(data[0]) - 8;  // also below 0 and beyond the line
  const int width = data[1] % 90;
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::u32string line = app::fromUTF8(text);

  auto r = app::applyInteractiveCompletion(line, cursor);
  if (r.Changed && r.Cursor > r.Line.size()) std::abort();
  (void)app::interactiveTokenAtCursor(line, cursor);
  auto hint = app::interactiveUsageHintForCursorContext(line, cursor);
  auto specs = app::completionSpecsForLineContext(text);
  auto labels = app::interactiveCompletionCandidates(specs);
  labels.insert(labels.end(), r.Candidates.begin(), r.Candidates.end());
  labels.insert(labels.end(), hint.begin(), hint.end());
  for (const auto& l : app::interactiveDisplayCandidates(labels, width)) {
    if (width >= 3 && app::fromUTF8(l).size() > static_cast<size_t>(width - 2)) std::abort();
  }
  (void)app::interactiveCompletionForToken(text, specs);
  (void)app::interactiveEmptyTokenFlagCandidatesEnabled(text, specs);
  return 0;
}
