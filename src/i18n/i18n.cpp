#include "i18n/i18n.h"

#include "base/unicode.h"

namespace velto::i18n {

namespace {

// Built on first use, not at start: `velto version` never needs it.
const std::map<std::string, std::string, std::less<>>& englishMessages() {
  static const std::map<std::string, std::string, std::less<>> messages = {
      {"interactive.welcome", "Velto interactive mode. Type help for commands."},
      {"interactive.prompt", "velto> "},
  };
  return messages;
}

}  // namespace

std::string MessageCatalog::Text(std::string_view key) const {
  if (Messages != nullptr) {
    if (auto it = Messages->find(key); it != Messages->end()) return it->second;
  }
  return std::string(key);
}

std::string normalize(std::string_view language) {
  std::string s = unicode::TrimSpace(unicode::ToLower(language));
  for (char& c : s) {
    if (c == '_') c = '-';
  }
  return s;
}

MessageCatalog New(std::string_view language) {
  (void)normalize(language);  // every language falls back to English
  return MessageCatalog{"en", &englishMessages()};
}

}  // namespace velto::i18n
