/*
 * Helpers that pull questions, addresses and aliases out of raw messages, build error replies,
 * copy SOA records, match replies to questions and draw message IDs. Parser moves forward through
 * the sections, so a helper must drain those before the one it wants; the helpers that are handed
 * a Parser rely on their caller for that. Question names leave here in normal form, which is also
 * the form that reply matching expects.
 */
#include "dnsmsg/router_helpers.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <cstring>

#include "base/format.h"

namespace velto::dnsmsg {

namespace {

// Runs `walk` over the answer section of a reply after its header and questions.
template <typename Walk>
Status WalkAnswers(std::span<const uint8_t> reply, Walk walk) {
  // `walk` is called with the record's body still pending and may read or skip it; its first error
  // ends the walk.
  Parser p;
  if (auto h = p.Start(reply); !h) {
    return Fail(errors::Errorf("parse DNS response header: %w", h.error()));
  }
  // Needed even when the reply has no questions: this is what moves the parser on to the answers.
  if (auto st = p.SkipAllQuestions(); !st) {
    return Fail(errors::Errorf("skip DNS response questions: %w", st.error()));
  }
  while (true) {
    auto h = p.NextHeader(Section::kAnswers);
    if (!h) {
      if (errors::Is(h.error(), ErrSectionDone)) return {};
      return Fail(errors::Errorf("parse DNS response answer: %w", h.error()));
    }
    if (auto st = walk(p, *h); !st) {
      return Fail(errors::Errorf("parse DNS response answer: %w", st.error()));
    }
  }
}

}  // namespace

// `p` must have finished the answers and authorities, or the first Next fails with ErrNotStarted.
// The mask covers version and DO but not the extended RCODE: a TTL of 0x01008000 matches, while
// 0x00018000, version 1, does not. A match returns at once, leaving later additionals unread.
Result<bool> dnsRouterQueryDNSSECOK(Parser& p) {
  while (true) {
    auto r = p.Next(Section::kAdditionals);
    if (!r) {
      if (errors::Is(r.error(), ErrSectionDone)) return false;
      return Fail(errors::Errorf("parse DNS query additional: %w", r.error()));
    }
    // EDNS version 0 (the top byte is the extended RCODE) with the DO bit (RFC 3225).
    if (r->header.type == Type::kOPT && (r->header.ttl & 0xFF8000) == 0x8000) return true;
  }
}

Result<dnsRouterQuestionResult> dnsRouterQuestion(std::span<const uint8_t> query) {
  Parser p;
  if (auto h = p.Start(query); !h) {
    return Fail(errors::Errorf("parse DNS query header: %w", h.error()));
  }
  auto q = p.NextQuestion();
  // A query without questions ends up here, as ErrSectionDone wrapped in this message.
  if (!q) return Fail(errors::Errorf("parse DNS question: %w", q.error()));
  if (auto st = p.SkipAllQuestions(); !st) {
    return Fail(errors::Errorf("skip DNS query questions: %w", st.error()));
  }
  // The answers and authorities are of no interest in themselves; they are drained so that the
  // additionals, where OPT lives, can be reached.
  if (auto st = p.SkipAll(Section::kAnswers); !st) {
    return Fail(errors::Errorf("skip DNS query answers: %w", st.error()));
  }
  if (auto st = p.SkipAll(Section::kAuthorities); !st) {
    return Fail(errors::Errorf("skip DNS query authorities: %w", st.error()));
  }
  auto ok = dnsRouterQueryDNSSECOK(p);
  if (!ok) return Fail(ok.error());
  return dnsRouterQuestionResult{q->name.NormalText(), static_cast<uint16_t>(q->type),
                                 static_cast<uint16_t>(q->cls), *ok};
}

// Builds a new message from the query's header and first question; the query's later sections are
// not read, so damage there does not prevent a reply.
Result<std::vector<uint8_t>> dnsRouterErrorResponse(std::span<const uint8_t> query,
                                                    uint16_t rcode) {
  Parser p;
  auto qh = p.Start(query);
  if (!qh) return Fail(errors::Errorf("parse DNS query header: %w", qh.error()));
  auto q = p.NextQuestion();
  if (!q) return Fail(errors::Errorf("parse DNS question: %w", q.error()));
  Header h;
  // ID, opcode and the recursion-desired bit are echoed from the query, so that the client can
  // pair the reply with it.
  h.id = qh->id;
  h.response = true;
  h.opcode = qh->opcode;
  h.recursion_desired = qh->recursion_desired;
  h.recursion_available = true;
  h.rcode = static_cast<RCode>(rcode);
  Builder b(h);
  if (auto st = b.StartQuestions(); !st) return Fail(st.error());
  if (auto st = b.AddQuestion(*q); !st) return Fail(st.error());
  return b.Finish();
}

Result<std::vector<dnsRouterAnswerRecord>> dnsRouterAnswerRecords(std::span<const uint8_t> reply) {
  std::vector<dnsRouterAnswerRecord> out;
  auto st = WalkAnswers(reply, [&](Parser& p, const ResourceHeader& h) -> Status {
    // Other types are skipped unread, so malformed data in them does not fail the call. CNAMEs are
    // not followed and owner names are not compared.
    if (h.type != Type::kA && h.type != Type::kAAAA) return p.SkipBody();
    auto d = p.Body();
    if (!d) return Fail(d.error());
    if (const auto* a = std::get_if<AData>(&*d)) {
      out.push_back({{a->addr.begin(), a->addr.end()}, h.ttl});
    } else if (const auto* a6 = std::get_if<AAAAData>(&*d)) {
      // The address family shows in the length of the stored bytes: 4 for A, 16 for AAAA.
      out.push_back({{a6->addr.begin(), a6->addr.end()}, h.ttl});
    }
    return {};
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<std::vector<dnsRouterCNAMERecord>> dnsRouterCNAMEResourceRecords(
    std::span<const uint8_t> reply) {
  std::vector<dnsRouterCNAMERecord> out;
  auto st = WalkAnswers(reply, [&](Parser& p, const ResourceHeader& h) -> Status {
    if (h.type != Type::kCNAME) return p.SkipBody();
    auto d = p.Body();
    if (!d) return Fail(d.error());
    // String keeps letter case and the trailing dot, unlike the NormalText used for question
    // names.
    out.push_back({std::get<CNAMEData>(*d).target.String(), h.ttl});
    return {};
  });
  if (!st) return Fail(st.error());
  return out;
}

// `p` must have finished the answers. If it is already past the authorities, nothing is copied and
// the call succeeds. When an error comes midway, records already handed to `b` are not taken back
// here.
Status dnsRouterCopySOAAuthorities(Builder& b, Parser& p) {
  if (auto st = b.StartAuthorities(); !st) {
    return Fail(errors::Errorf("split dns SOA preservation skipped: %w", st.error()));
  }
  while (true) {
    auto h = p.NextHeader(Section::kAuthorities);
    if (!h) {
      if (errors::Is(h.error(), ErrSectionDone)) return {};
      return Fail(errors::Errorf("split dns SOA preservation aborted: %w", h.error()));
    }
    if (h->type != Type::kSOA) {
      if (auto st = p.SkipBody(); !st) {
        return Fail(errors::Errorf("split dns SOA preservation aborted: %w", st.error()));
      }
      continue;
    }
    auto d = p.Body();
    if (!d) return Fail(errors::Errorf("split dns SOA preservation aborted: %w", d.error()));
    if (auto st = b.AddResource({*h, std::move(*d)}); !st) {
      return Fail(errors::Errorf("split dns SOA preservation write failed: %w", st.error()));
    }
  }
}

// Stops after the first question, unlike dnsRouterQuestion, which goes on through the later
// sections.
Result<dnsQuestionKey> dnsFirstQuestion(std::span<const uint8_t> msg) {
  Parser p;
  if (auto h = p.Start(msg); !h) return Fail(h.error());
  auto q = p.NextQuestion();
  if (!q) return Fail(q.error());
  return dnsQuestionKey{q->name.NormalText(), static_cast<uint16_t>(q->type),
                        static_cast<uint16_t>(q->cls)};
}

// `q.name` must be in normal form, as dnsFirstQuestion makes it; the reply's name may differ in
// letter case. The first question alone is compared, and the message ID plays no part.
bool dnsReplyMatchesQuestion(const dnsQuestionKey& q, std::span<const uint8_t> reply) {
  Parser p;
  auto h = p.Start(reply);
  if (!h) return false;
  const Counts& c = p.counts();
  if (c.questions == 0) {
    const uint16_t rcode = static_cast<uint16_t>(h->rcode);
    // A reply without a question can match just as a bare error: RCODE 2 with no records passes,
    // while 0 and 3 (name error) do not, since those are answers about a name the reply fails to
    // repeat.
    return rcode != 0 && rcode != 3 && c.answers == 0 && c.authorities == 0 && c.additionals == 0;
  }
  auto got = p.NextQuestion();
  if (!got) return false;
  return static_cast<uint16_t>(got->type) == q.qtype &&
         static_cast<uint16_t>(got->cls) == q.qclass && got->name.IsNormalText(q.name);
}

namespace {

// Raised in a forked child: the parent's unspent bytes must not name the child's IDs too.
std::atomic<uint64_t> randomForks{0};
// Runs during static initialization. The third argument is the handler called in the child;
// nothing is needed before the fork or in the parent.
const int kRandomForkHook =
    pthread_atfork(nullptr, nullptr, [] { randomForks.fetch_add(1, std::memory_order_relaxed); });

}  // namespace

// The block is thread-local, so no lock is needed. Draws are independent and can repeat: a caller
// with several queries in flight must allow for equal IDs.
uint16_t RandomMessageID() {
  // The C library asks the kernel on every call, and every query sent upstream takes an ID: the
  // draws come from a block of the kernel's random bytes per thread (the same source, never
  // failing), fetched once per 128 IDs, and each pair is wiped once handed out.
  struct Block {
    uint8_t bytes[256];
    // Starting at the end makes a thread's first call fill the block.
    size_t next = sizeof bytes;
    uint64_t forks = 0;
  };
  thread_local Block b;
  (void)kRandomForkHook;
  const uint64_t forks = randomForks.load(std::memory_order_relaxed);
  // Refills when 256 bytes, or 128 IDs, are spent, or when the fork count shows that the block was
  // inherited from the parent.
  if (b.next + 2 > sizeof b.bytes || b.forks != forks) {
    arc4random_buf(b.bytes, sizeof b.bytes);
    b.next = 0;
    b.forks = forks;
  }
  uint16_t id = 0;
  std::memcpy(&id, b.bytes + b.next, sizeof id);
  // explicit_bzero, because a plain memset of bytes not read again may be optimized away.
  explicit_bzero(b.bytes + b.next, sizeof id);
  b.next += sizeof id;
  return id;
}

}  // namespace velto::dnsmsg
