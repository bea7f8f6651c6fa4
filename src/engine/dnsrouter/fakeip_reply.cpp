// Replies built from the fake-IP store's answers: the upstream reply rewritten onto fake
// addresses, the reply served from the answer cache, the empty answer when no pool serves the
// question's family, and the TTL clients see on fake addresses.
#include <unordered_map>

#include "engine/dnsrouter/resolution.h"

namespace velto::dnsrouter {

namespace {

struct FakeIPAddrHash {
  size_t operator()(const split::FakeIPAddr& a) const noexcept {
    size_t h = a.v6;
    for (uint8_t b : a.bytes) h = h * 131 + b;
    return h;
  }
};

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
    std::copy_n(fake.bytes.begin(), 4, a.addr.begin());
    r.data = a;
  }
  return r;
}

}  // namespace

uint32_t dnsRouterFakeIPClientTTL(const split::FakeIPAnswer& answer,
                                  const split::FakeIPInstant& now) {
  Duration left;
  if (answer.ClientExpireAt.HasMono && now.HasMono) {
    left = answer.ClientExpireAt.Mono - now.Mono;
  } else {
    left = answer.ClientExpireAt.Wall.Sub(now.Wall);
  }
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(left).count();
  if (s <= 0) return 1;
  return s > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(s);
}

Result<std::vector<uint8_t>> dnsRouterRewriteFakeIPResponse(std::span<const uint8_t> reply,
                                                            const split::FakeIPAnswer& answer,
                                                            const split::FakeIPInstant& now) {
  if (answer.Records.empty()) return Fail(Error::New("fake-IP answer has no records"));
  std::unordered_map<split::FakeIPAddr, const split::FakeIPRecord*, FakeIPAddrHash> byReal;
  for (const split::FakeIPRecord& r : answer.Records) {
    if (r.Real) byReal[*r.Real] = &r;
  }
  dnsmsg::Parser p;
  auto h = p.Start(reply);
  if (!h) return Fail(errors::Errorf("parse DNS response header: %w", h.error()));
  auto q = p.NextQuestion();
  if (!q) return Fail(errors::Errorf("parse DNS response question: %w", q.error()));
  if (auto st = p.SkipAllQuestions(); !st) {
    return Fail(errors::Errorf("skip DNS response questions: %w", st.error()));
  }
  dnsmsg::Header out = *h;
  out.response = true;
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
      continue;
    }
    if (real) {
      auto it = byReal.find(*real);
      if (it != byReal.end() && it->second->Fake.v6 == real->v6) {
        if (auto st = b.AddResource(addrRecord(r->header, it->second->Fake, ttl)); !st) {
          return Fail(st.error());
        }
        continue;
      }
    }
    if (auto st = b.AddResource(*r); !st) return Fail(st.error());
  }
  return b.Finish();
}

Result<std::vector<uint8_t>> dnsRouterFakeIPCachedResponse(std::span<const uint8_t> query,
                                                           const split::FakeIPAnswer& answer,
                                                           const split::FakeIPInstant& now) {
  if (answer.Records.empty()) return Fail(Error::New("fake-IP answer has no records"));
  dnsmsg::Parser p;
  auto h = p.Start(query);
  if (!h) return Fail(errors::Errorf("parse DNS query header: %w", h.error()));
  auto q = p.NextQuestion();
  if (!q) return Fail(errors::Errorf("parse DNS question: %w", q.error()));
  dnsmsg::Header out{.id = h->id,
                     .response = true,
                     .opcode = h->opcode,
                     .recursion_desired = h->recursion_desired,
                     .recursion_available = true};
  dnsmsg::Builder b(out, true);
  if (auto st = b.StartQuestions(); !st) return Fail(st.error());
  if (auto st = b.AddQuestion(*q); !st) return Fail(st.error());
  if (auto st = b.StartAnswers(); !st) return Fail(st.error());
  const uint32_t ttl = dnsRouterFakeIPClientTTL(answer, now);
  dnsmsg::ResourceHeader like{.name = q->name, .cls = q->cls};
  for (const split::FakeIPRecord& r : answer.Records) {
    const bool fits = (q->type == dnsmsg::Type::kA && !r.Fake.v6) ||
                      (q->type == dnsmsg::Type::kAAAA && r.Fake.v6);
    if (!fits) continue;
    if (auto st = b.AddResource(addrRecord(like, r.Fake, ttl)); !st) return Fail(st.error());
  }
  return b.Finish();
}

Result<std::vector<uint8_t>> dnsRouterEmptyAnswerResponse(std::span<const uint8_t> reply) {
  dnsmsg::Parser p;
  auto h = p.Start(reply);
  if (!h) return Fail(errors::Errorf("parse DNS response header: %w", h.error()));
  auto q = p.NextQuestion();
  if (!q) return Fail(errors::Errorf("parse DNS response question: %w", q.error()));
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
