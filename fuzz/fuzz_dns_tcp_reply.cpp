// A DNS-over-TCP reply stream taken from the input, fed in chunks (their sizes drawn from the
// input's first bytes) into an exchange connection that completes with the frame's length, then
// checked as a reply to a fixed query. A reply that passes carries the query's ID, has QR set,
// and repeats the query's question, or holds no question and no record at all.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "dnsmsg/dnsmsg.h"
#include "dnsmsg/router_helpers.h"
#include "engine/dnsrouter/dns_tcp_frame.h"
#include "stream/stream.h"

using namespace velto;

namespace {

std::vector<uint8_t> FixedQuery() {
  dnsmsg::Header h;
  h.id = 0x4d2a;
  h.recursion_desired = true;
  dnsmsg::Builder b(h, true);
  (void)b.StartQuestions();
  (void)b.AddQuestion({*dnsmsg::Name::Parse("tcp.test."), dnsmsg::Type::kA, dnsmsg::Class::kIN});
  return *b.Finish();
}

uint16_t Read16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> query = FixedQuery();
  static const dnsmsg::dnsQuestionKey question = *dnsmsg::dnsFirstQuestion(query);
  if (size < 4) return 0;
  uint32_t seed =
      uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3];
  std::span<const uint8_t> in(data + 4, size - 4);
  const std::vector<uint8_t> request = *dnsrouter::dnsTCPFrame(query);
  stream::ExchangeConn conn(
      request, [](std::span<const uint8_t> got) { return dnsrouter::dnsTCPMessageLength(got); });
  size_t at = 0;
  while (at < in.size()) {
    seed = seed * 1103515245u + 12345u;
    const size_t chunk = std::min(in.size() - at, size_t(1 + (seed >> 16) % 64));
    if (!conn.WriteSync(in.subspan(at, chunk))) break;
    at += chunk;
  }
  (void)conn.CloseWrite();
  auto [response, err] = conn.Result();
  if (err || response.empty()) return 0;
  auto reply = dnsrouter::dnsTCPResponse(response, query);
  if (!reply) return 0;
  if (reply->size() < 12 || Read16(*reply, 0) != Read16(query, 0)) abort();
  if (((*reply)[2] & 0x80) == 0) abort();
  if (Read16(*reply, 4) == 0) {
    if (Read16(*reply, 6) != 0 || Read16(*reply, 8) != 0 || Read16(*reply, 10) != 0) abort();
  } else {
    auto q = dnsmsg::dnsFirstQuestion(*reply);
    if (!q || !(*q == question)) abort();
  }
  (void)conn.Close();
  return 0;
}
