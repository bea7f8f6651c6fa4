// Secrets are wiped where the container lets go of their bytes.
#include "base/secret_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace velto {
namespace {

bool AllZero(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

TEST(SecretBytesTest, ClearAndAssignmentWipeTheBytesTheyLeaveBehind) {
  SecretBytes key(std::string_view("0123456789abcdef0123456789abcdef"));
  const uint8_t* storage = key.data();
  const size_t cap = key.capacity();
  key.clear();
  // The vector keeps its block after clear: the old key must not be readable in it.
  ASSERT_EQ(key.capacity(), cap);
  EXPECT_TRUE(AllZero(storage, cap));

  SecretBytes a(std::string_view("first secret, long enough"));
  const uint8_t* a_storage = a.data();
  const size_t a_cap = a.capacity();
  SecretBytes b{1, 2, 3};
  a = b;  // a copy into a block large enough keeps it; the old text must be gone
  if (a.data() == a_storage) {
    EXPECT_EQ(a.view(), std::string_view("\x01\x02\x03", 3));
    EXPECT_TRUE(AllZero(a_storage + 3, a_cap - 3));
  }
  EXPECT_EQ(a, b);

  SecretBytes m(std::string_view("moved"));
  SecretBytes n = std::move(m);
  EXPECT_EQ(n.view(), "moved");
}

TEST(SecretBytesTest, WipeStringClearsTheWholeBuffer) {
  std::string token = "a bearer token that does not fit the small-string buffer";
  const size_t cap = token.capacity();
  token.resize(4);  // text past size() is still in the buffer
  const char* storage = token.data();
  WipeString(token);
  EXPECT_TRUE(token.empty());
  EXPECT_TRUE(AllZero(reinterpret_cast<const uint8_t*>(storage), cap));
}

}  // namespace
}  // namespace velto
