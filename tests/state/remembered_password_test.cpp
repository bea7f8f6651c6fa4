/*
 * Checks that a password sealed under a key kept in its own file loads back unchanged, and that
 * bad sealed text or a bad key gives an exact error message. Each test works in temporary
 * directories, so the key file starts out absent and the first seal has to create it. The race
 * test needs real processes: it starts this same binary with a role name, and a global test
 * environment turns such a child into a sealer before its tests would run. Parent and children
 * talk through files in the shared directory and through exit codes.
 */
#include "state/remembered_password.h"

#include <sodium.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store_support.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace velto::state {
namespace {

namespace fs = std::filesystem;
using velto::testing::TempDir;

constexpr std::string_view kSealRole = "remembered-password-seal";

// Base64 text is longer than the bytes it stands for, so a buffer of the text's own size is
// enough. A decoding error marks the test failed but still returns, because ASSERT macros need a
// void function.
size_t DecodedSize(const std::string& text) {
  std::vector<uint8_t> out(text.size());
  size_t len = 0;
  EXPECT_EQ(sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len,
                              nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  return len;
}

// The length macro counts the terminating NUL, which the final resize drops: for n = 24 it gives
// 33 and 32 characters remain.
std::string Encode(size_t n) {
  std::vector<uint8_t> bytes(n, 0x5a);
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

TEST(RememberedPasswordTest, RoundTripAndKeyFile) {
  TempDir dir;
  const config::Paths paths = testutil::StorePathsIn(dir.path());
  Result<SavedCredentials> a = StoreRememberedPassword(" Alice ", "pässword", paths);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Username, " Alice ");
  // The sealed form is 40 bytes longer than the password. The ä takes two bytes in UTF-8, so the
  // password counts as 9 bytes and the decoded size must be 49.
  EXPECT_EQ(DecodedSize(a->EncryptedPassword), 40 + std::string("pässword").size());
  struct stat st;
  ASSERT_EQ(::stat(paths.CredentialsKeyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // No temporary file of the key's creation is left behind.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }

  Result<SavedCredentials> b = StoreRememberedPassword("Alice", "pässword", paths);
  ASSERT_TRUE(b);
  EXPECT_NE(a->EncryptedPassword, b->EncryptedPassword);  // fresh nonces
  // The first text still opens after a second store, so the second call reused the key file
  // instead of replacing it.
  EXPECT_EQ(LoadRememberedPassword(*a, paths).value(), "pässword");
  EXPECT_EQ(LoadRememberedPassword(*b, paths).value(), "pässword");
  // An empty password still seals to a non-empty text, so it loads as "" and not as the "is empty"
  // error.
  SavedCredentials empty_pw = StoreRememberedPassword("x", "", paths).value();
  EXPECT_EQ(LoadRememberedPassword(empty_pw, paths).value(), "");

  // With the key file gone, loading makes a new key. The old text cannot authenticate under it,
  // yet the new file stays.
  fs::remove(paths.CredentialsKeyFile);
  Result<std::string> lost = LoadRememberedPassword(*a, paths);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message(), "open remembered password: authentication failed");
  EXPECT_TRUE(fs::exists(paths.CredentialsKeyFile));
}

TEST(RememberedPasswordTest, Failures) {
  TempDir dir;
  config::Paths paths = testutil::StorePathsIn(dir.path());
  auto load_message = [&](const std::optional<SavedCredentials>& saved) {
    Result<std::string> r = LoadRememberedPassword(saved, paths);
    return r ? std::string("ok") : r.error().Message();
  };
  SavedCredentials saved;
  EXPECT_EQ(load_message(std::nullopt), "remembered password is empty");
  EXPECT_EQ(load_message(saved), "remembered password is empty");
  // 24 bytes is the shortest input that gets as far as authentication; 23 bytes is refused on
  // length alone.
  saved.EncryptedPassword = Encode(24);
  EXPECT_EQ(load_message(saved), "open remembered password: authentication failed");
  saved.EncryptedPassword = Encode(23);
  EXPECT_EQ(load_message(saved), "remembered password ciphertext is too short");
  saved.EncryptedPassword = "***";
  EXPECT_TRUE(load_message(saved).starts_with("decode remembered password: "));
  saved.EncryptedPassword = StoreRememberedPassword("u", "pw", paths).value().EncryptedPassword;
  // Swapping one base64 letter for another keeps the text decodable and its length the same, so
  // only authentication can fail. The condition makes sure the letter really changes.
  saved.EncryptedPassword[30] = saved.EncryptedPassword[30] == 'A' ? 'B' : 'A';
  EXPECT_EQ(load_message(saved), "open remembered password: authentication failed");

  // The sealed text is still the altered one, but the key's size is reported, so the key is
  // checked before the text is opened.
  velto::testing::WriteFile(paths.CredentialsKeyFile, std::string(31, 'k'));
  EXPECT_EQ(load_message(saved), "credentials key has unexpected size 31");
  Result<SavedCredentials> store = StoreRememberedPassword("u", "pw", paths);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().Message(), "credentials key has unexpected size 31");
  EXPECT_EQ(fs::file_size(paths.CredentialsKeyFile), 31u);  // never repaired

  paths.CredentialsKeyFile.clear();
  EXPECT_EQ(StoreRememberedPassword("u", "pw", paths).error().Message(),
            "credentials key file path is empty");
}

// "<dir>\n<out>\n<ready>\n<go>": seals a password once go exists and writes the sealed text.
[[noreturn]] void RunSealChild(const std::string& arg) {
  auto l = testutil::ArgLines(arg);
  // The ready file tells the parent that this child has reached its wait. The loop spins without
  // sleeping so that the children start sealing as close together as possible.
  velto::testing::WriteFile(l[2], "");
  while (!fs::exists(l[3])) {
  }
  Result<SavedCredentials> saved = StoreRememberedPassword("racer", "secret", testutil::StorePathsIn(l[0]));
  // _exit leaves at once, without returning to the test runner; status 2 fails the parent's check
  // for 0.
  if (!saved) _exit(2);
  velto::testing::WriteFile(l[1], saved->EncryptedPassword);
  _exit(0);
}

// SetUp runs ahead of the tests. In a child it does not return, since the seal function exits the
// process; in an ordinary run there is no role argument and it does nothing.
class SealRole : public ::testing::Environment {
 public:
  void SetUp() override {
    if (auto arg = testing::ChildArg(kSealRole)) RunSealChild(*arg);
  }
};
// The initializer runs before main, so the environment is registered by the time the tests start.
// GoogleTest takes ownership of the object.
[[maybe_unused]] ::testing::Environment* const kSealRoleEnv =
    ::testing::AddGlobalTestEnvironment(new SealRole);

// Four processes find no key file and seal at the same moment. If two of them kept different keys,
// at least one text would fail to open with the key left on disk. Each round takes a new
// directory, because a key left from an earlier round would end the race.
TEST(RememberedPasswordTest, RacingProcessesSealUnderOneKey) {
  for (int round = 0; round < 4; ++round) {
    TempDir dir;
    const fs::path go = dir / "go";
    constexpr int kProcesses = 4;
    std::vector<pid_t> pids;
    for (int i = 0; i < kProcesses; ++i) {
      const fs::path ready = dir / ("ready-" + std::to_string(i));
      pids.push_back(testing::SpawnSelf(
          kSealRole, dir.path().string() + "\n" + (dir / ("out-" + std::to_string(i))).string() +
                         "\n" + ready.string() + "\n" + go.string()));
      // Waiting here for every child means that all of them are at the loop before the go file
      // appears.
      ASSERT_TRUE(testing::WaitForPath(ready));
    }
    velto::testing::WriteFile(go, "");
    for (pid_t pid : pids) ASSERT_EQ(testing::WaitExit(pid), 0);
    for (int i = 0; i < kProcesses; ++i) {
      SavedCredentials saved;
      saved.EncryptedPassword = velto::testing::ReadFile(dir / ("out-" + std::to_string(i)));
      Result<std::string> pw = LoadRememberedPassword(saved, testutil::StorePathsIn(dir.path()));
      ASSERT_TRUE(pw) << "round " << round << " child " << i << ": " << pw.error().Message();
      EXPECT_EQ(*pw, "secret");
    }
  }
}

}  // namespace
}  // namespace velto::state
