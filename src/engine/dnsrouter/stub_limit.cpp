// The client's UDP size limit: a reply larger than the client accepts (512 bytes, or what its
// EDNS0 OPT record announces) becomes a minimal truncated reply, so that it asks again over TCP.
#include "engine/dnsrouter/resolution.h"

namespace velto::dnsrouter {

namespace {

constexpr int kStubUDPMin = 512;

Status skipToAdditionals(dnsmsg::Parser& p) {
  if (auto st = p.SkipAllQuestions(); !st) return st;
  if (auto st = p.SkipAll(dnsmsg::Section::kAnswers); !st) return st;
  return p.SkipAll(dnsmsg::Section::kAuthorities);
}

}  // namespace

int dnsRouterStubUDPLimit(std::span<const uint8_t> query) {
  dnsmsg::Parser p;
  if (!p.Start(query) || !skipToAdditionals(p)) return kStubUDPMin;
  while (true) {
    auto h = p.NextHeader(dnsmsg::Section::kAdditionals);
    if (!h) return kStubUDPMin;
    if (h->type == dnsmsg::Type::kOPT) return std::max<int>(h->UDPSize(), kStubUDPMin);
    if (!p.SkipBody()) return kStubUDPMin;
  }
}

std::optional<dnsmsg::ResourceHeader> dnsRouterReplyOPTHeader(dnsmsg::Parser& p) {
  if (!skipToAdditionals(p)) return std::nullopt;
  while (true) {
    auto h = p.NextHeader(dnsmsg::Section::kAdditionals);
    if (!h) return std::nullopt;
    if (h->type == dnsmsg::Type::kOPT) return *h;
  }
}

Result<std::vector<uint8_t>> dnsRouterBuildTruncatedReply(
    const std::vector<dnsmsg::Question>& questions,
    const std::optional<dnsmsg::ResourceHeader>& opt, const dnsmsg::Header& header) {
  dnsmsg::Builder b(header, true);
  if (auto st = b.StartQuestions(); !st) return Fail(st.error());
  for (const dnsmsg::Question& q : questions) {
    if (auto st = b.AddQuestion(q); !st) return Fail(st.error());
  }
  if (opt) {
    if (auto st = b.StartAdditionals(); !st) return Fail(st.error());
    if (auto st = b.AddResource({*opt, dnsmsg::OPTData{}}); !st) return Fail(st.error());
  }
  return b.Finish();
}

Result<std::vector<uint8_t>> dnsRouterMinimalTruncatedReply(std::span<const uint8_t> query,
                                                            std::span<const uint8_t> reply,
                                                            int limit) {
  dnsmsg::Parser qp;
  auto qh = qp.Start(query);
  if (!qh) return Fail(errors::Errorf("parse DNS query header: %w", qh.error()));
  auto questions = qp.AllQuestions();
  if (!questions) return Fail(errors::Errorf("parse DNS query questions: %w", questions.error()));
  dnsmsg::Header h{.id = qh->id,
                   .response = true,
                   .opcode = qh->opcode,
                   .truncated = true,
                   .recursion_desired = qh->recursion_desired,
                   .checking_disabled = qh->checking_disabled};
  std::optional<dnsmsg::ResourceHeader> opt;
  dnsmsg::Parser rp;
  if (auto rh = rp.Start(reply)) {
    h.authoritative = rh->authoritative;
    h.recursion_available = rh->recursion_available;
    h.authentic_data = rh->authentic_data;
    h.rcode = rh->rcode;
    opt = dnsRouterReplyOPTHeader(rp);
  }
  std::vector<std::vector<dnsmsg::Question>> tries{*questions};
  if (questions->size() >= 2) tries.push_back({questions->front()});
  if (!questions->empty()) tries.push_back({});
  for (const auto& list : tries) {
    auto r = dnsRouterBuildTruncatedReply(list, opt, h);
    if (!r) return r;
    if (static_cast<int>(r->size()) <= limit) return r;
  }
  return Fail(errors::Errorf("minimal DNS reply still exceeds stub limit %d", limit));
}

Result<std::vector<uint8_t>> PacketDNSRouter::limitStubReply(std::span<const uint8_t> query,
                                                             std::vector<uint8_t> reply) {
  if (reply.size() <= static_cast<size_t>(kStubUDPMin)) return reply;
  const int limit = dnsRouterStubUDPLimit(query);
  if (reply.size() <= static_cast<size_t>(limit)) return reply;
  auto t = dnsRouterMinimalTruncatedReply(query, reply, limit);
  if (!t) return Fail(errors::Errorf("truncate DNS reply to stub limit: %w", t.error()));
  stubTruncatedTotal.fetch_add(1);
  dnsDebugf("split dns reply exceeds stub limit id=%d bytes=%d stub_limit=%d truncated_bytes=%d",
            dnsmsg::MessageID(query).value_or(0), reply.size(), limit, t->size());
  return t;
}

}  // namespace velto::dnsrouter
