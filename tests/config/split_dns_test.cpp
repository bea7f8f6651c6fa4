/*
 * Checks the split DNS settings from typed text to the file on disk: endpoints and policy names
 * are brought to one canonical form or refused, and the configuration is loaded, saved and reset.
 * Saving returns and writes the canonical form, and loading checks the content again, so a file
 * edited by hand meets the same rules. The file test is one sequence over split/dns.json in a
 * TempDir, where each step starts from what the step before left.
 */
#include "config/split_dns.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/sentinels.h"
#include "support/test_support.h"

namespace velto::config {
namespace {

namespace fs = std::filesystem;
using velto::testing::TempDir;

// Only ConfigDir is filled in, which is enough because the settings file lies beneath it.
Paths PathsIn(const fs::path& dir) {
  Paths p;
  p.ConfigDir = dir.string();
  return p;
}

TEST(SplitDNSTest, EndpointsNormaliseToCanonicalText) {
  Result<std::vector<std::string>> list = NormalizeSplitLocalDNS(
      {" 1.1.1.1 ", "1.1.1.1", "[FD00::1]:53", "::ffff:8.8.8.8", "8.8.8.8:853", "  "});
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(*list, (std::vector<std::string>{"1.1.1.1", "[fd00::1]:53", "8.8.8.8", "8.8.8.8:853"}));

  // The longest run of zero groups is shortened, and the first of two equal runs:
  // 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1. A single zero group stays. A mapped address in
  // brackets with a port keeps its mapped form, unlike a bare one.
  struct Case {
    std::string in, want;  // want empty: refused as an invalid endpoint
  } cases[] = {
      {"[::ffff:1.2.3.4]:53", "[::ffff:1.2.3.4]:53"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"[FE80:0:0:0:0:0:0:1%eth0]:5353", "[fe80::1%eth0]:5353"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1"},
      {"::102:304", "::102:304"},
      {"1.2.3.4:053", "1.2.3.4:53"},
      {"dns.example.com:53", ""},
      {"dns.example.com", ""},
      {"01.2.3.4", ""},
      {"[1.2.3.4]:53", ""},
      {"fd00::1:53x", ""},
      {"1.2.3.4:65536", ""},
      {"fe80::1%", ""},
  };
  for (const Case& c : cases) {
    Result<std::string> got = normalizeSplitLocalDNSEndpoint(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_TRUE(errors::Is(got.error(), ErrInvalidInput));
      EXPECT_EQ(got.error().Message(),
                "velto invalid input: invalid split local DNS endpoint \"" + c.in + "\"");
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
  // Port 0 has a message of its own, whereas 65536 in the table is refused as an invalid endpoint.
  Result<std::string> zero = normalizeSplitLocalDNSEndpoint("1.2.3.4:0");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Message(), "velto invalid input: split local DNS port must not be 0");
}

TEST(SplitDNSTest, Policies) {
  // Names are trimmed and lowercased, and empty text means dual-explicit. A mere beginning such as
  // "dual" is not completed.
  EXPECT_EQ(NormalizeSplitDNSPolicy("  DUAL-AUTO ").value(), "dual-auto");
  EXPECT_EQ(NormalizeSplitDNSPolicy("").value(), "dual-explicit");
  EXPECT_EQ(NormalizeSplitDNSPolicy("tunnel-only").value(), "tunnel-only");
  Result<std::string> bad = NormalizeSplitDNSPolicy("dual");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::Is(bad.error(), ErrInvalidInput));
}

TEST(SplitDNSTest, FileLifecycle) {
  TempDir dir;
  const Paths paths = PathsIn(dir.path());
  const fs::path file = dir / "split" / "dns.json";

  // A missing file is no error: the defaults come back with Explicit false, which tells them apart
  // from a file that says the same.
  SplitDNSConfig def = LoadSplitDNSConfig(paths).value();
  EXPECT_EQ(def.Policy, "dual-explicit");
  EXPECT_FALSE(def.Explicit);
  // The field is optional, so this checks that no value is set, not that the value is false.
  EXPECT_FALSE(def.FakeIPEnabled);
  Result<SplitDNSReset> reset = ResetSplitDNSConfig(paths);
  ASSERT_TRUE(reset);
  EXPECT_FALSE(reset->Removed);
  EXPECT_EQ(reset->Config, def);

  SplitDNSConfig in;
  in.Policy = " Dual-Auto ";
  // Without brackets the last 53 is a group of the address and not a port, so these are two
  // different endpoints and both stay.
  in.LocalDirectDNS = {"[FD00::1]:53", "fd00:0::1:53"};
  in.FakeIPEnabled = false;
  Result<SplitDNSConfig> saved = SaveSplitDNSConfig(in, paths);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_TRUE(saved->Explicit);
  EXPECT_EQ(velto::testing::ReadFile(file),
            "{\n  \"policy\": \"dual-auto\",\n  \"local_direct_dns\": [\n    \"[fd00::1]:53\",\n"
            "    \"fd00::1:53\"\n  ],\n  \"fake_ip_enabled\": false\n}\n");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Only the file itself is left in the directory: the replacement's temporary file is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "split"), fs::directory_iterator{}), 1);
  EXPECT_EQ(LoadSplitDNSConfig(paths).value(), *saved);

  // Absent means "not set" and writes no key; an empty object is explicit.
  in.FakeIPEnabled.reset();
  ASSERT_TRUE(SaveSplitDNSConfig(in, paths));
  EXPECT_EQ(velto::testing::ReadFile(file).find("fake_ip"), std::string::npos);
  velto::testing::WriteFile(file, "{}");
  SplitDNSConfig empty = LoadSplitDNSConfig(paths).value();
  EXPECT_EQ(empty.Policy, "dual-explicit");
  EXPECT_TRUE(empty.Explicit);

  // A bad policy is refused before anything is written.
  in.Policy = "dual";
  EXPECT_FALSE(SaveSplitDNSConfig(in, paths));
  EXPECT_EQ(velto::testing::ReadFile(file), "{}");

  // The three contents fail at different depths: broken JSON, a policy of the wrong type, and a
  // host name in a well-formed list.
  for (const char* bad : {"{", R"({"policy":7})", R"({"local_direct_dns":["host:53"]})"}) {
    velto::testing::WriteFile(file, bad);
    Result<SplitDNSConfig> got = LoadSplitDNSConfig(paths);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(errors::Is(got.error(), ErrInvalidInput)) << bad;
  }
  // Reset does not need a valid file: the content left by the loop is refused on loading, yet it
  // is removed.
  reset = ResetSplitDNSConfig(paths);
  ASSERT_TRUE(reset);
  EXPECT_TRUE(reset->Removed);
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace velto::config
