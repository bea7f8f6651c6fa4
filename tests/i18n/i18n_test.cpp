#include "i18n/i18n.h"

#include <gtest/gtest.h>

namespace velto::i18n {
namespace {

TEST(MessageCatalog, EnglishWhateverIsAsked) {
  EXPECT_EQ(normalize("  PT_br "), "pt-br");
  for (const char* lang : {"", "en", "zh_CN", "de-DE"}) {
    auto c = New(lang);
    EXPECT_EQ(c.Language, "en") << lang;
    EXPECT_EQ(c.Text("interactive.prompt"), "velto> ");
    EXPECT_EQ(c.Text("interactive.welcome"), "Velto interactive mode. Type help for commands.");
    EXPECT_EQ(c.Text("no.such.key"), "no.such.key");
  }
}

}  // namespace
}  // namespace velto::i18n
