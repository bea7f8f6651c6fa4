#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "base/format.h"
#include "state/state.h"

namespace velto::state {
namespace {

using Env = std::map<std::string, std::string>;

// Stands in for the platform query and the environment for the test's lifetime.
class FakeSystem {
 public:
  explicit FakeSystem(Env env,
                      Result<std::vector<std::string>> platform = std::vector<std::string>{})
      : saved_env_(environmentLookupFunc), saved_platform_(platformLanguagesFunc) {
    environmentLookupFunc = [env](std::string_view name) {
      auto it = env.find(std::string(name));
      return it == env.end() ? std::string() : it->second;
    };
    platformLanguagesFunc = [platform] { return platform; };
  }
  ~FakeSystem() {
    environmentLookupFunc = saved_env_;
    platformLanguagesFunc = saved_platform_;
  }

 private:
  std::function<std::string(std::string_view)> saved_env_;
  std::function<Result<std::vector<std::string>>()> saved_platform_;
};

TEST(LanguageTest, Table) {
  std::vector<SupportedLanguage> table = SupportedLanguages();
  ASSERT_EQ(table.size(), 85u);
  EXPECT_EQ(table.front().Code, "ar");
  EXPECT_EQ(table.back().Code, "zh-MO");
  std::set<std::string> codes;
  for (const SupportedLanguage& row : table) {
    EXPECT_TRUE(codes.insert(row.Code).second) << row.Code;
    EXPECT_FALSE(row.Name.empty()) << row.Code;
  }
  std::map<std::string, std::string> names;
  for (const SupportedLanguage& row : table) names[row.Code] = row.Name;
  EXPECT_EQ(names["ar-AE"], "العربية (الإمارات) (Arabic - UAE)");
  EXPECT_EQ(names["en"], "English");
  EXPECT_EQ(names["en-GB"], "English (UK)");
  EXPECT_EQ(names["es-419"], "Español (Latinoamérica) (Spanish - Latin America)");
  EXPECT_EQ(names["nb"], "Norsk Bokmål (Norwegian Bokmål)");
  EXPECT_EQ(names["zh-MO"], "繁體中文 (澳門) (Chinese - Macau)");
  EXPECT_EQ(json::Marshal(table[15]), R"({"code":"en","name":"English"})");
}

TEST(LanguageTest, NormalizeLanguage) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::initializer_list<Case>{{"ZH-tw", "zh-Hant"},
                                                   {"zh", "zh-Hans"},
                                                   {"zh-HK", "zh-HK"},
                                                   {"zh-Hans-CN", "zh-Hans"},
                                                   {"zh_CN.UTF-8", "zh-Hans"},
                                                   {"zh-Hant-HK", "zh-Hant"},
                                                   {"en-150", "en"},
                                                   {"es-MX", "es-MX"},
                                                   {"es-US", "es"},
                                                   {"pt_AO", "pt"},
                                                   {"sr-Latn-RS", "sr"},
                                                   {" en_US ", "en-US"},
                                                   {"de_DE@euro", "de"},
                                                   {"fr_CA.UTF-8", "fr-CA"},
                                                   {"ES-419", "es-419"},
                                                   {"FIL", "fil"}}) {
    auto [tag, ok] = NormalizeLanguage(c.in);
    EXPECT_TRUE(ok) << c.in;
    EXPECT_EQ(tag, c.want) << c.in;
  }
  for (const char* in : {"", "  ", "C", "-", "xx-YY", "klingon", ".UTF-8"}) {
    EXPECT_EQ(NormalizeLanguage(in), std::pair(std::string(), false)) << in;
  }
  EXPECT_EQ(normalizeLocaleKey(" de_DE@euro "), "de-de");
  EXPECT_EQ(NormalizeLanguageSource(" SYSTEM "), std::pair(LanguageSource("system"), true));
  EXPECT_EQ(NormalizeLanguageSource(""), std::pair(LanguageSource("system"), true));
  EXPECT_EQ(NormalizeLanguageSource("Explicit"), std::pair(LanguageSource("explicit"), true));
  EXPECT_EQ(NormalizeLanguageSource("automatic"), std::pair(LanguageSource(), false));
}

TEST(LanguageTest, EnvironmentFallback) {
  struct Case {
    Env env;
    std::vector<std::string> list;
    std::string system;
  };
  const Case cases[] = {
      {{{"LC_ALL", "C"}, {"LANGUAGE", "fr:de"}, {"LANG", "de_DE"}}, {}, "en-US"},
      {{{"LC_ALL", " POSIX "}, {"LANGUAGE", "fr"}}, {}, "en-US"},
      {{{"LANG", "pt_BR.UTF-8"}, {"LANGUAGE", "fr:de"}}, {"fr", "de"}, "fr"},
      {{{"LANG", "pt_BR.UTF-8"}, {"LANGUAGE", " :xx:de "}}, {"", "xx", "de"}, "de"},
      {{{"LC_ALL", "  "}, {"LC_MESSAGES", "ja_JP.UTF-8"}, {"LANG", "de_DE"}},
       {"ja_JP.UTF-8"},
       "ja"},
      {{{"LANG", "klingon"}}, {"klingon"}, "en-US"},
      {{}, {}, "en-US"},
  };
  for (const Case& c : cases) {
    FakeSystem sys(c.env);
    EXPECT_EQ(environmentPreferredLanguages(), c.list);
    EXPECT_EQ(SystemLanguage(), c.system);
  }
  // The platform answer comes first; a failing query falls back to the environment.
  {
    FakeSystem sys(Env{{"LANG", "de_DE"}}, std::vector<std::string>{"xx", "en-GB"});
    EXPECT_EQ(SystemLanguage(), "en-GB");
  }
  {
    FakeSystem sys(Env{{"LANG", "de_DE"}}, Fail(errors::New("query failed")));
    EXPECT_EQ(SystemLanguage(), "de");
  }
  // This platform has no UI-language query.
  auto platform = platformPreferredLanguages();
  ASSERT_TRUE(platform);
  EXPECT_TRUE(platform->empty());
}

TEST(LanguageTest, NormalizeLanguageState) {
  FakeSystem sys(Env{{"LANG", "fr_FR.UTF-8"}});
  struct Case {
    std::string language, source, want_language, want_source;
  };
  const Case cases[] = {
      {"ja", "", "ja", "explicit"},
      {"xx", "", "en-US", "explicit"},
      {"", "", "fr", "system"},
      {"en_gb", "SYSTEM", "en-GB", "system"},
      {"", "automatic", "fr", "system"},
      {"ja", " ", "ja", "system"},  // a blank source is not a missing one
      {"xx", "system", "fr", "system"},
      {"", "explicit", "en-US", "explicit"},
      {"zh_TW", "explicit", "zh-Hant", "explicit"},
  };
  for (const Case& c : cases) {
    PersistentState st;
    st.Language = c.language;
    st.LanguageSource = c.source;
    EXPECT_EQ(st.EffectiveLanguage(), c.want_language) << c.language << "/" << c.source;
    NormalizeLanguageState(&st);
    EXPECT_EQ(st.Language, c.want_language) << c.language << "/" << c.source;
    EXPECT_EQ(st.LanguageSource.str(), c.want_source) << c.language << "/" << c.source;
  }
  NormalizeLanguageState(nullptr);
}

}  // namespace
}  // namespace velto::state
