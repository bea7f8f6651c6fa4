#include "dnsmsg/router_helpers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "base/error.h"
#include "records.h"

namespace velto::dnsmsg {
namespace {

using records::N;
using records::RR;

std::vector<uint8_t> Query(std::vector<Question> qs, std::vector<Resource> additionals = {},
                           uint16_t id = 0x4242) {
  Message m;
  m.header = Header{.id = id, .opcode = 2, .recursion_desired = true};
  m.questions = std::move(qs);
  m.additionals = std::move(additionals);
  return *Pack(m);
}

Resource Opt(uint32_t ttl) { return Resource{{Name(), Type::kOPT, Class{1232}, ttl}, OPTData{}}; }

TEST(RouterHelpersTest, Question) {
  auto q = dnsRouterQuestion(Query({{N("WWW.Example.COM."), Type::kAAAA, Class::kIN}}));
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_EQ(q->name, "www.example.com");
  EXPECT_EQ(q->qtype, 28);
  EXPECT_EQ(q->qclass, 1);
  EXPECT_FALSE(q->dnssec_ok);

  EXPECT_EQ(dnsRouterQuestion(Query({{Name(), Type::kNS, Class::kIN}}))->name, "");
  // Two questions: the first counts.
  EXPECT_EQ(dnsRouterQuestion(Query({{N("a.test"), Type::kA}, {N("b.test"), Type::kA}}))->name,
            "a.test");

  auto none = dnsRouterQuestion(Query({}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "parse DNS question: " + ErrSectionDone.Message());
  EXPECT_TRUE(errors::Is(none.error(), ErrSectionDone));
  auto short_header = dnsRouterQuestion(std::vector<uint8_t>{1, 2, 3});
  ASSERT_FALSE(short_header);
  EXPECT_TRUE(short_header.error().Message().starts_with("parse DNS query header: "));
}

TEST(RouterHelpersTest, DNSSECOKNeedsVersionZeroWithDO) {
  struct Case {
    std::vector<uint32_t> opt_ttls;
    bool want;
  };
  const Case cases[] = {
      {{}, false},
      {{0x8000}, true},
      {{0x018000}, false},       // EDNS version 1 with DO
      {{0x0000}, false},         // version 0 without DO
      {{0x0000, 0x8000}, true},  // a second OPT with DO
      {{0x7F008000}, true},      // the extended RCODE byte is not looked at
  };
  for (const auto& c : cases) {
    std::vector<Resource> add;
    add.push_back(Resource{{N("x.test"), Type::kA, Class::kIN, 0x8000}, AData{}});  // not OPT
    for (uint32_t t : c.opt_ttls) add.push_back(Opt(t));
    auto q = dnsRouterQuestion(Query({{N("a.test"), Type::kA}}, add));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->dnssec_ok, c.want) << ::testing::PrintToString(c.opt_ttls);
  }
  // A broken additional record fails the walk.
  auto q = Query({{N("a.test"), Type::kA}},
                 {Opt(0), Resource{{N("x.test"), Type::kA, Class::kIN, 0}, AData{}}});
  q.resize(q.size() - 3);
  auto r = dnsRouterQuestion(q);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("parse DNS query additional: "))
      << r.error().Message();
}

TEST(RouterHelpersTest, ErrorResponse) {
  auto query =
      Query({{N("Blocked.Example."), Type::kA}, {N("second.test"), Type::kAAAA}}, {Opt(0x8000)});
  auto reply = dnsRouterErrorResponse(query, 3);
  ASSERT_TRUE(reply) << reply.error().Message();
  auto m = Parse(*reply);
  ASSERT_TRUE(m);
  Header want{.id = 0x4242,
              .response = true,
              .opcode = 2,
              .recursion_desired = true,
              .recursion_available = true,
              .rcode = RCode::kNameError};
  EXPECT_EQ(m->header, want);
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_EQ(m->questions[0].name.String(), "Blocked.Example.");  // case as written
  EXPECT_TRUE(m->answers.empty() && m->authorities.empty() && m->additionals.empty());

  auto none = dnsRouterErrorResponse(Query({}), 2);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Message().starts_with("parse DNS question: "));
  EXPECT_FALSE(dnsRouterErrorResponse(query, 16));  // does not fit the header
}

std::vector<uint8_t> Reply(std::vector<Resource> answers, std::vector<Resource> authorities = {}) {
  Message m;
  m.header = Header{.id = 1, .response = true};
  m.questions = {{N("www.example.test"), Type::kA}};
  m.answers = std::move(answers);
  m.authorities = std::move(authorities);
  return *Pack(m);
}

TEST(RouterHelpersTest, AnswerAndCNAMERecords) {
  AAAAData mapped{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}};
  auto reply = Reply({
      RR("www.example.test", Type::kCNAME, 45, CNAMEData{N("Edge.CDN.test.")}),
      RR("edge.cdn.test", Type::kA, 60, AData{{192, 0, 2, 7}}),
      RR("edge.cdn.test", Type::kTXT, 60, TXTData{{"x"}}),
      RR("edge.cdn.test", Type::kAAAA, 30, mapped),
  });
  auto addrs = dnsRouterAnswerRecords(reply);
  ASSERT_TRUE(addrs) << addrs.error().Message();
  ASSERT_EQ(addrs->size(), 2u);
  EXPECT_EQ((*addrs)[0].addr, (std::vector<uint8_t>{192, 0, 2, 7}));
  EXPECT_EQ((*addrs)[0].ttl, 60u);
  EXPECT_EQ((*addrs)[1].addr.size(), 16u);  // the mapped address stays IPv6
  EXPECT_EQ((*addrs)[1].ttl, 30u);
  auto cnames = dnsRouterCNAMEResourceRecords(reply);
  ASSERT_TRUE(cnames);
  ASSERT_EQ(cnames->size(), 1u);
  EXPECT_EQ((*cnames)[0].domain, "Edge.CDN.test.");
  EXPECT_EQ((*cnames)[0].ttl, 45u);

  // Cut in the middle of the last record.
  std::vector<uint8_t> cut(reply.begin(), reply.end() - 5);
  for (auto err :
       {ErrorOf(dnsRouterAnswerRecords(cut)), ErrorOf(dnsRouterCNAMEResourceRecords(cut))}) {
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("parse DNS response answer: ")) << err.Message();
  }
  EXPECT_TRUE(dnsRouterAnswerRecords(Reply({}))->empty());
}

TEST(RouterHelpersTest, CopySOAAuthorities) {
  Resource soa = RR("example.test", Type::kSOA, 900,
                    SOAData{N("ns.example.test"), N("host.example.test"), 1, 2, 3, 4, 5});
  Resource ns = RR("example.test", Type::kNS, 900, NSData{N("ns.example.test")});
  auto upstream = Reply({}, {ns, soa});
  Parser p;
  ASSERT_TRUE(p.Start(upstream));
  ASSERT_TRUE(p.SkipAllQuestions());
  ASSERT_TRUE(p.SkipAll(Section::kAnswers));
  Builder b(Header{.id = 1, .response = true});
  ASSERT_TRUE(b.StartQuestions());
  ASSERT_TRUE(b.AddQuestion({N("www.example.test"), Type::kA}));
  ASSERT_TRUE(b.StartAnswers());
  ASSERT_TRUE(dnsRouterCopySOAAuthorities(b, p));
  auto m = Parse(*b.Finish());
  ASSERT_TRUE(m);
  ASSERT_EQ(m->authorities.size(), 1u);
  EXPECT_EQ(m->authorities[0], soa);

  // A builder already past the authority section, and one never started.
  Builder past(Header{});
  ASSERT_TRUE(past.StartAdditionals());
  auto skipped = dnsRouterCopySOAAuthorities(past, p);
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().Message(),
            "split dns SOA preservation skipped: " + ErrSectionDone.Message());
  Builder idle;
  EXPECT_TRUE(errors::Is(dnsRouterCopySOAAuthorities(idle, p).error(), ErrNotStarted));

  // A damaged authority section: the SOA written before the damage stays.
  auto damaged = Reply({}, {soa, ns});
  damaged.resize(damaged.size() - 3);
  Parser dp;
  ASSERT_TRUE(dp.Start(damaged));
  ASSERT_TRUE(dp.SkipAllQuestions());
  ASSERT_TRUE(dp.SkipAll(Section::kAnswers));
  Builder db(Header{});
  auto aborted = dnsRouterCopySOAAuthorities(db, dp);
  ASSERT_FALSE(aborted);
  EXPECT_TRUE(aborted.error().Message().starts_with("split dns SOA preservation aborted: "));
  EXPECT_EQ(Parse(*db.Finish())->authorities.size(), 1u);
}

// IDs come from a block of random bytes per thread: a forked child must not go on with the
// parent's unspent bytes, or both would send the same IDs next.
TEST(RouterHelpersTest, ForkedChildDrawsOtherMessageIDsThanItsParent) {
  (void)RandomMessageID();  // the block now holds bytes not handed out yet
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    uint16_t ids[8];
    for (uint16_t& id : ids) id = RandomMessageID();
    const bool ok = write(fds[1], ids, sizeof ids) == ssize_t(sizeof ids);
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  uint16_t parent[8], child[8];
  for (uint16_t& id : parent) id = RandomMessageID();
  size_t got = 0;
  while (got < sizeof child) {
    const ssize_t n = read(fds[0], reinterpret_cast<uint8_t*>(child) + got, sizeof child - got);
    if (n <= 0) break;
    got += size_t(n);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, sizeof child);
  EXPECT_NE(std::memcmp(parent, child, sizeof parent), 0);
}

}  // namespace
}  // namespace velto::dnsmsg
