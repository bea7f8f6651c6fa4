// The interactive shell's few texts. English is the only language, whatever is asked.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace velto::i18n {

struct MessageCatalog {
  std::string Language;
  const std::map<std::string, std::string, std::less<>>* Messages = nullptr;

  // The stored text, or the key itself when there is none.
  std::string Text(std::string_view key) const;
};

MessageCatalog New(std::string_view language);
// Lower-cased, blanks trimmed, "_" as "-".
std::string normalize(std::string_view language);

}  // namespace velto::i18n
