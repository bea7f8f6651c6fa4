#include "engine/split/rule_text.h"

namespace velto::split {

std::vector<std::string> SplitRuleText(std::string_view text) {
  constexpr std::string_view kBOM = "\xEF\xBB\xBF";
  while (text.starts_with(kBOM)) text.remove_prefix(kBOM.size());
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  return lines;
}

}  // namespace velto::split
