#include "controldns/message.h"

#include "base/format.h"
#include "dnsmsg/dnsmsg.h"
#include "dnsmsg/router_helpers.h"

namespace velto::controldns {

Result<dnsQuery> buildDNSQuery(std::string_view host, uint16_t qtype) {
  Result<dnsmsg::Name> name = dnsmsg::Name::Parse(std::string(host) + ".");
  if (!name) return Fail(name.error());
  dnsmsg::Header h;
  h.id = dnsmsg::RandomMessageID();
  h.recursion_desired = true;
  dnsmsg::Builder b(h, /*compress=*/true);
  if (Status st = b.StartQuestions(); !st) return Fail(st.error());
  dnsmsg::Question q{*name, static_cast<dnsmsg::Type>(qtype), dnsmsg::Class::kIN};
  if (Status st = b.AddQuestion(q); !st) return Fail(st.error());
  Result<std::vector<uint8_t>> bytes = b.Finish();
  if (!bytes) return Fail(bytes.error());
  return dnsQuery{std::move(*bytes), h.id};
}

Result<dnsAnswer> parseDNSAnswerAddrs(std::span<const uint8_t> msg, uint16_t qtype,
                                      uint16_t expected_id, std::string_view host) {
  dnsmsg::Parser p;
  Result<dnsmsg::Header> h = p.Start(msg);
  if (!h) return Fail(errors::Errorf("parse DNS response header: %w", h.error()));
  if (h->id != expected_id) {
    return Fail(errors::Errorf("%w: got %d want %d", errDNSResponseIDMismatch, h->id, expected_id));
  }
  if (!h->response) return Fail(errors::New("DNS response flag not set"));
  // The question is checked before the response code, so that an answer to another question,
  // errors included, is never taken for ours.
  if (p.counts().questions != 1) {
    return Fail(
        errors::Errorf("%w: %d questions", errDNSResponseQuestionMismatch, p.counts().questions));
  }
  Result<std::vector<dnsmsg::Question>> qs = p.AllQuestions();
  if (!qs) return Fail(errors::Errorf("skip DNS response questions: %w", qs.error()));
  const dnsmsg::Question* q = &qs->front();
  Result<dnsmsg::Name> want = dnsmsg::Name::Parse(std::string(host) + ".");
  if (!want || !q->name.EqualFold(*want) || static_cast<uint16_t>(q->type) != qtype ||
      q->cls != dnsmsg::Class::kIN) {
    return Fail(errors::Errorf("%w: %s %s", errDNSResponseQuestionMismatch, q->name.String(),
                               dnsmsg::TypeString(q->type)));
  }
  if (h->rcode != dnsmsg::RCode::kSuccess) {
    return Fail(errors::Errorf("DNS response rcode %v", dnsmsg::RCodeString(h->rcode)));
  }

  dnsAnswer out;
  for (;;) {
    Result<dnsmsg::ResourceHeader> rh = p.NextHeader(dnsmsg::Section::kAnswers);
    if (!rh) {
      if (errors::Is(rh.error(), dnsmsg::ErrSectionDone)) break;
      return Fail(errors::Errorf("parse DNS response answer: %w", rh.error()));
    }
    const uint16_t type = static_cast<uint16_t>(rh->type);
    if (type != qtype || (type != kTypeA && type != kTypeAAAA)) {
      if (Status st = p.SkipBody(); !st) {
        return Fail(errors::Errorf("parse DNS response answer: %w", st.error()));
      }
      continue;
    }
    Result<dnsmsg::RData> body = p.Body();
    if (!body) return Fail(errors::Errorf("parse DNS response answer: %w", body.error()));
    if (const auto* a = std::get_if<dnsmsg::AData>(&*body)) {
      out.addrs.emplace_back(boost::asio::ip::address_v4(a->addr));
    } else if (const auto* aaaa = std::get_if<dnsmsg::AAAAData>(&*body)) {
      out.addrs.emplace_back(boost::asio::ip::address_v6(aaaa->addr));
    } else {
      continue;
    }
    const Duration ttl = std::chrono::seconds(rh->ttl);
    if (out.ttl <= Duration::zero() || ttl < out.ttl) out.ttl = ttl;
  }
  return out;
}

}  // namespace velto::controldns
