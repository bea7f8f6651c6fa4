// The /proc/<pid>/stat reader over any bytes: nothing is read outside them, and a start time it
// finds is the twentieth word after the last ")", written back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gui/worker/proc_start_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's length, so that a read past it is caught.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::optional<uint64_t> start = velto::gui::parseProcStartTime(text);
  if (!start) return 0;
  const size_t close = text.rfind(')');
  if (close == std::string::npos) std::abort();
  // Rebuilding the record from its value must give the same answer.
  std::string rebuilt = "1 (x)";
  for (int i = 3; i < 22; ++i) rebuilt += " 0";
  rebuilt += " " + std::to_string(*start) + " 0\n";
  if (velto::gui::parseProcStartTime(rebuilt) != start) std::abort();
  return 0;
}
