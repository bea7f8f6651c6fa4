// Replies built from the fake-IP store's answers: the upstream reply rewritten onto fake
// addresses, the reply served from the answer cache, the empty answer when no pool serves the
// question's family, and the TTL clients see on fake addresses.
#include <unordered_map>

#include "engine/dnsrouter/resolution.h"

namespace velto::dnsrouter {

namespace {

// Turns a fake-IP store answer into DNS reply bytes. One path parses an upstream reply and copies
// its A, AAAA and CNAME answers through a Builder, putting the fake address in place of each real
// one the store answer has a record for. Another writes a reply from the query and the records
// alone, and a third keeps the question and gives no answers. The first two take their TTL from
// the same function, so rewritten and cached replies count down to the same expiry. No state is
// kept between calls: the caller passes in the answer and the current instant.
struct FakeIPAddrHash {
  size_t operator()(const split::FakeIPAddr& a) const noexcept {
    // The family seeds the hash, so IPv4 and IPv6 addresses with equal bytes start from different
    // values.
    size_t h = a.v6;
    for (uint8_t b : a.bytes) h = h * 131 + b;
    return h;
  }
};

// Name and class come from the answer being replaced, while type and data follow the fake
// address's family, so the caller must check that the families agree.
dnsmsg::Resource addrRecord(const dnsmsg::ResourceHeader& like, const split::FakeIPAddr& fake,
                            uint32_t ttl) {
  dnsmsg::Resource r;
  r.header.name = like.name;
  r.header.cls = like.cls;
  r.header.ttl = ttl;
  if (fake.v6) {
    r.header.type = dnsmsg::Type::kAAAA;
    r.data = dnsmsg::AAAAData{fake.bytes};
  } else {
    r.header.type = dnsmsg::Type::kA;
    dnsmsg::AData a;
    // An IPv4 address sits in the first four bytes of the array that IPv6 fills whole.
    std::copy_n(fake.bytes.begin(), 4, a.addr.begin());
    r.data = a;
  }
  return r;
}

}  // namespace

uint32_t dnsRouterFakeIPClientTTL(const split::FakeIPAnswer& answer,
                                  const split::FakeIPInstant& now) {
  Duration left;
  // Monotonic time is used when both instants have it, so that setting the system clock does not
  // stretch or shorten the TTL; otherwise the wall clocks are compared.
  if (answer.ClientExpireAt.HasMono && now.HasMono) {
    left = answer.ClientExpireAt.Mono - now.Mono;
  } else {
    left = answer.ClientExpireAt.Wall.Sub(now.Wall);
  }
  // The cast drops the fraction: 59.9 seconds left gives 59, and 0.4 gives 0, which the next line
  // raises to 1.
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(left).count();
  if (s <= 0) return 1;
  // Without the cap, 4294967296 seconds would wrap to 0 in 32 bits.
  return s > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(s);
}

Result<std::vector<uint8_t>> dnsRouterRewriteFakeIPResponse(std::span<const uint8_t> reply,
                                                            const split::FakeIPAnswer& answer,
                                                            const split::FakeIPInstant& now) {
  if (answer.Records.empty()) return Fail(Error::New("fake-IP answer has no records"));
  std::unordered_map<split::FakeIPAddr, const split::FakeIPRecord*, FakeIPAddrHash> byReal;
  for (const split::FakeIPRecord& r : answer.Records) {
    // Records without a real address cannot match an answer and are skipped; if two share one, the
    // later wins. The map points into answer.Records, which outlives it.
    if (r.Real) byReal[*r.Real] = &r;
  }
  dnsmsg::Parser p;
  auto h = p.Start(reply);
  if (!h) return Fail(errors::Errorf("parse DNS response header: %w", h.error()));
  auto q = p.NextQuestion();
  if (!q) return Fail(errors::Errorf("parse DNS response question: %w", q.error()));
  // The first question alone is copied, but the parser must pass any others to reach the answers.
  if (auto st = p.SkipAllQuestions(); !st) {
    return Fail(errors::Errorf("skip DNS response questions: %w", st.error()));
  }
  dnsmsg::Header out = *h;
  out.response = true;
  // Upstream validation does not cover addresses changed here, so the AD bit is cleared.
  out.authentic_data = false;
  dnsmsg::Builder b(out, true);
  if (auto st = b.StartQuestions(); !st) return Fail(st.error());
  if (auto st = b.AddQuestion(*q); !st) return Fail(st.error());
  if (auto st = b.StartAnswers(); !st) return Fail(st.error());
  const uint32_t ttl = dnsRouterFakeIPClientTTL(answer, now);
  while (true) {
    auto r = p.Next(dnsmsg::Section::kAnswers);
    if (!r) {
      if (errors::Is(r.error(), dnsmsg::ErrSectionDone)) break;
      return Fail(errors::Errorf("parse DNS response answer: %w", r.error()));
    }
    std::optional<split::FakeIPAddr> real;
    if (auto* a = std::get_if<dnsmsg::AData>(&r->data)) {
      split::FakeIPAddr x;
      std::copy(a->addr.begin(), a->addr.end(), x.bytes.begin());
      real = x;
    } else if (auto* a6 = std::get_if<dnsmsg::AAAAData>(&r->data)) {
      real = split::FakeIPAddr{.bytes = a6->addr, .v6 = true};
    } else if (r->header.type != dnsmsg::Type::kCNAME) {
      // Other types are dropped: an RRSIG, for one, would no longer match the changed addresses.
      continue;
    }
    if (real) {
      auto it = byReal.find(*real);
      // The family check keeps an A answer from turning into an AAAA one, or the reverse.
      if (it != byReal.end() && it->second->Fake.v6 == real->v6) {
        if (auto st = b.AddResource(addrRecord(r->header, it->second->Fake, ttl)); !st) {
          return Fail(st.error());
        }
        continue;
      }
    }
    // CNAMEs and addresses without a record go through unchanged, with their own TTL.
    if (auto st = b.AddResource(*r); !st) return Fail(st.error());
  }
  // Authority and additional records are not copied, an upstream OPT record among them.
  return b.Finish();
}

// Written straight into one buffer rather than through a Builder, whose name compression keeps a
// map of every name suffix: this reply is made for every cache hit. The bytes are the ones the
// Builder writes with compression on: the question's name in full at offset 12, each answer's
// name a pointer to it (the root name, which has no label to point to, a single zero byte).
Result<std::vector<uint8_t>> dnsRouterFakeIPCachedResponse(std::span<const uint8_t> query,
                                                           const split::FakeIPAnswer& answer,
                                                           const split::FakeIPInstant& now) {
  if (answer.Records.empty()) return Fail(Error::New("fake-IP answer has no records"));
  dnsmsg::Parser p;
  auto h = p.Start(query);
  if (!h) return Fail(errors::Errorf("parse DNS query header: %w", h.error()));
  auto q = p.NextQuestion();
  if (!q) return Fail(errors::Errorf("parse DNS question: %w", q.error()));
  const dnsmsg::Header out{.id = h->id,
                           .response = true,
                           .opcode = h->opcode,
                           .recursion_desired = h->recursion_desired,
                           .recursion_available = true};
  const std::span<const uint8_t> name = q->name.Wire();
  const uint32_t ttl = dnsRouterFakeIPClientTTL(answer, now);
  std::vector<uint8_t> b;
  // Room for the largest case, 28 bytes an answer: a 13-byte name and two AAAA records reserve 12
  // + 13 + 4 + 56 = 85 bytes.
  b.reserve(12 + name.size() + 4 + answer.Records.size() * (2 + 10 + 16));
  auto put16 = [&](uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
  };
  put16(out.id);
  put16(out.Flags());
  put16(1);
  put16(0);  // the answer count, set below
  put16(0);
  put16(0);
  b.insert(b.end(), name.begin(), name.end());
  put16(static_cast<uint16_t>(q->type));
  put16(static_cast<uint16_t>(q->cls));
  size_t answers = 0;
  for (const split::FakeIPRecord& r : answer.Records) {
    const bool fits = (q->type == dnsmsg::Type::kA && !r.Fake.v6) ||
                      (q->type == dnsmsg::Type::kAAAA && r.Fake.v6);
    // When no record fits the question's type, the reply has no answers but is still a success.
    if (!fits) continue;
    if (name.size() > 1) {
      // The two top bits mark a pointer and the rest is the offset, giving the bytes C0 0C.
      put16(0xC000 | 12);
    } else {
      b.push_back(0);
    }
    put16(static_cast<uint16_t>(r.Fake.v6 ? dnsmsg::Type::kAAAA : dnsmsg::Type::kA));
    put16(static_cast<uint16_t>(q->cls));
    // High half first: a TTL of 300 is written as 0x0000, then 0x012C.
    put16(uint16_t(ttl >> 16));
    put16(uint16_t(ttl));
    const size_t len = r.Fake.v6 ? 16 : 4;
    put16(uint16_t(len));
    b.insert(b.end(), r.Fake.bytes.begin(), r.Fake.bytes.begin() + len);
    answers++;
  }
  // Checked before the count is cut to 16 bits; 258 answers are stored as the bytes 1 and 2.
  if (b.size() > dnsmsg::kMaxMessageSize || answers > 0xFFFF) return Fail(dnsmsg::ErrTooLarge);
  b[6] = uint8_t(answers >> 8);
  b[7] = uint8_t(answers);
  return b;
}

Result<std::vector<uint8_t>> dnsRouterEmptyAnswerResponse(std::span<const uint8_t> reply) {
  dnsmsg::Parser p;
  auto h = p.Start(reply);
  if (!h) return Fail(errors::Errorf("parse DNS response header: %w", h.error()));
  auto q = p.NextQuestion();
  if (!q) return Fail(errors::Errorf("parse DNS response question: %w", q.error()));
  // Fields not named here, the response code among them, take Header's defaults and not the
  // upstream's values.
  dnsmsg::Header out{.id = h->id,
                     .response = true,
                     .opcode = h->opcode,
                     .recursion_desired = h->recursion_desired,
                     .recursion_available = h->recursion_available};
  dnsmsg::Builder b(out, true);
  if (auto st = b.StartQuestions(); !st) return Fail(st.error());
  if (auto st = b.AddQuestion(*q); !st) return Fail(st.error());
  return b.Finish();
}

}  // namespace velto::dnsrouter
