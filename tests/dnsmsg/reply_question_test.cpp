#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dnsmsg/dnsmsg.h"
#include "dnsmsg/router_helpers.h"

namespace velto::dnsmsg {
namespace {

std::vector<uint8_t> Msg(std::string_view name, Type t, RCode rcode, bool answer) {
  Header h;
  h.id = 42;
  h.response = true;
  h.rcode = rcode;
  Builder b(h, true);
  EXPECT_TRUE(b.StartQuestions());
  if (!name.empty()) {
    EXPECT_TRUE(b.AddQuestion({*Name::Parse(std::string(name)), t, Class::kIN}));
  }
  if (answer) {
    EXPECT_TRUE(b.StartAnswers());
    Resource r;
    r.header = {.name = *Name::Parse("x.test."), .type = Type::kA, .cls = Class::kIN, .ttl = 5};
    r.data = AData{{192, 0, 2, 1}};
    EXPECT_TRUE(b.AddResource(r));
  }
  return *b.Finish();
}

TEST(DNSReplyQuestionTest, ARepliesMustRepeatTheQuestionOrBeABareError) {
  auto q = dnsFirstQuestion(Msg("Example.Test.", Type::kA, RCode::kSuccess, false));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->name, "example.test");
  struct Case {
    std::vector<uint8_t> reply;
    bool want;
  };
  const std::vector<Case> cases = {
      {Msg("EXAMPLE.test.", Type::kA, RCode::kSuccess, true), true},  // letter case aside
      {Msg("other.test.", Type::kA, RCode::kSuccess, true), false},
      {Msg("example.test.", Type::kAAAA, RCode::kSuccess, true), false},
      {Msg("", Type::kA, RCode::kRefused, false), true},      // bare REFUSED
      {Msg("", Type::kA, RCode::kFormatError, false), true},  // bare FORMERR
      {Msg("", Type::kA, RCode::kNameError, false), false},   // NXDOMAIN needs its question
      {Msg("", Type::kA, RCode::kSuccess, true), false},      // an answer without a question
      {Msg("", Type::kA, RCode::kRefused, true), false},
      {{0x00, 0x2a, 0x81}, false},  // does not parse
  };
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(dnsReplyMatchesQuestion(*q, cases[i].reply), cases[i].want) << "case " << i;
  }
}

}  // namespace
}  // namespace velto::dnsmsg
