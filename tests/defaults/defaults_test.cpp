/*
 * Checks how API base URLs are brought to one form, and that the built-in defaults open and
 * already have that form.
 */
#include "defaults/defaults.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velto::defaults {
namespace {

// https is added only where no scheme is given, and the case of scheme and host is kept. In the
// row ending in slash, quote, slash, all three must go, so one pass for each character is not
// enough.
TEST(NormalizeAPIBaseURLTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  api.example.com/ ", "https://api.example.com"},
      {"\"https://api.example.com//\"", "https://api.example.com"},
      {"//api.example.com", "https://api.example.com"},
      {"HTTP://Api.Example.com/", "HTTP://Api.Example.com"},
      {"ftp://files.example.com", "ftp://files.example.com"},
      {"api.example.com/\"/", "https://api.example.com"},
      {" \"\" ", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeAPIBaseURL(in), want) << in;
  // The inner helper trims in the same way but adds no scheme.
  EXPECT_EQ(normalizeBaseURL(" \"api.example.com/\" "), "api.example.com");
}

// The built-in texts are opened at run time; one that does not open is a broken build.
TEST(DefaultsTest, BuiltInValuesOpen) {
  std::vector<std::string> urls = DefaultAPIBaseURLs();
  ASSERT_EQ(urls.size(), 17u);
  EXPECT_EQ(urls[0], "https://api.velto.example");
  for (const std::string& u : urls) {
    EXPECT_EQ(NormalizeAPIBaseURL(u), u);
    EXPECT_TRUE(u.starts_with("https://")) << u;
  }
  // A set drops duplicates, so equal sizes mean that no URL is listed twice.
  EXPECT_EQ(std::set<std::string>(urls.begin(), urls.end()).size(), urls.size());
  Result<std::string> cdn = defaultAPIDomainsCDNURL();
  ASSERT_TRUE(cdn) << cdn.error().Message();
  EXPECT_TRUE(cdn->starts_with("https://")) << *cdn;
}

}  // namespace
}  // namespace velto::defaults
