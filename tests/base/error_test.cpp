/*
 * Checks that errors keep their identity, type and code while layers of text are wrapped around
 * them. Each test builds a small chain or tree with Errorf or Join, then compares the printed
 * message and searches the causes with Is, As or CodeOf. The two sentinels are shared by the tests
 * and are told apart by identity, not by text.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace velto {
namespace {

inline const Error ErrSentinelA = Error::Sentinel("sentinel a");
inline const Error ErrSentinelB = Error::Sentinel("sentinel b");

// A plain struct becomes an error through Error::Typed; its Error() method supplies the message,
// and As gives the struct back with its fields.
struct LineError {
  int line;
  std::string field;
  std::string Error() const { return Sprintf("invalid %s at line %d", field, line); }
};

TEST(ErrorTest, SentinelsAreFoundByIdentityThroughLayers) {
  Error inner = errors::Errorf("%w: open %q", ErrSentinelA, "state.json");
  Error mid = errors::Errorf("load state: %w", inner);
  Error outer = errors::Errorf("start daemon: %w", mid);
  EXPECT_EQ(outer.Message(), "start daemon: load state: sentinel a: open \"state.json\"");
  EXPECT_TRUE(errors::Is(outer, ErrSentinelA));
  // Identity works for an error made by Errorf too, not just for sentinels.
  EXPECT_TRUE(errors::Is(outer, inner));
  EXPECT_FALSE(errors::Is(outer, ErrSentinelB));
  // Same text is not the same error.
  EXPECT_FALSE(errors::Is(Error::New("sentinel a"), ErrSentinelA));
  // %v formats the message but does not wrap.
  EXPECT_FALSE(errors::Is(errors::Errorf("x: %v", ErrSentinelA), ErrSentinelA));
  // An empty error matches another empty one, but no real error.
  EXPECT_TRUE(errors::Is(Error(), Error()));
  EXPECT_FALSE(errors::Is(Error(), ErrSentinelA));
}

TEST(ErrorTest, MultiCauseWrapsAreAllSearched) {
  Error typed = Error::Typed(LineError{7, "Address"});
  // The typed error sits two levels down under the second cause, so a search that followed only
  // the first %w would miss it.
  Error both = errors::Errorf("%w; %w", ErrSentinelA, errors::Errorf("parse: %w", typed));
  EXPECT_EQ(both.Message(), "sentinel a; parse: invalid Address at line 7");
  EXPECT_TRUE(errors::Is(both, ErrSentinelA));
  const LineError* le = errors::As<LineError>(both);
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->line, 7);
  // A type that is nowhere in the tree gives null, not a failure.
  EXPECT_EQ(errors::As<int>(both), nullptr);
  Error outer = errors::Errorf("import: %w", both);
  EXPECT_NE(errors::As<LineError>(outer), nullptr);
  EXPECT_TRUE(errors::Is(outer, typed));
}

TEST(ErrorTest, JoinKeepsEveryCauseAndDropsEmptyOnes) {
  Error j = errors::Join({ErrSentinelA, Error(), ErrSentinelB});
  // The empty middle entry leaves no blank line: two messages, one newline.
  EXPECT_EQ(j.Message(), "sentinel a\nsentinel b");
  EXPECT_TRUE(errors::Is(j, ErrSentinelA));
  EXPECT_TRUE(errors::Is(j, ErrSentinelB));
  // With nothing but empty entries the result is itself empty and tests false.
  EXPECT_FALSE(errors::Join({Error(), Error()}));
}

TEST(ErrorTest, ResultAndStatusCarryErrors) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail(errors::Errorf("%w", ErrSentinelB));
    return 42;
  };
  EXPECT_EQ(*f(true), 42);
  EXPECT_TRUE(errors::Is(f(false).error(), ErrSentinelB));
  EXPECT_FALSE(ErrorOf(f(true)));
  Status st = Fail(ErrSentinelA);
  // ErrorOf turns a Status or Result into a plain Error, which is empty on success, as the check
  // on f(true) shows.
  EXPECT_EQ(ErrorOf(st), ErrSentinelA);
}

TEST(ErrorTest, CodeIsKeptForClassification) {
  Error e = errors::Errorf("dial: %w", Error::FromCode(std::error_code(ECONNREFUSED,
                                                                       std::generic_category())));
  EXPECT_EQ(errors::CodeOf(e).value(), ECONNREFUSED);
  EXPECT_EQ(e.Message(), "dial: connection refused");  // lower-case, as Go prints OS errors
  // An error without a code anywhere gives the default error_code, whose value is 0.
  EXPECT_EQ(errors::CodeOf(ErrSentinelA), std::error_code());
}

}  // namespace
}  // namespace velto
