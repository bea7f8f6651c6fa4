// Arbitrary datagrams from a registered endpoint into a DNS router transport with three queries in
// flight, read as plain DNS and through the test codec (and once more with a registered ID put in
// front, so the question check is reached). A reply the transport hands over must belong to one
// of the queries in flight under that ID, and repeat that query's question or carry no record
// at all.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "dnsmsg/dnsmsg.h"
#include "dnsmsg/router_helpers.h"
#include "engine/dnsrouter/udp_transport.h"
#include "support/fake_dns_packet.h"

using namespace velto;
using namespace velto::dnsrouter;

namespace {

std::vector<uint8_t> QueryFor(uint16_t id, const char* name) {
  dnsmsg::Header h;
  h.id = id;
  h.recursion_desired = true;
  dnsmsg::Builder b(h, true);
  (void)b.StartQuestions();
  (void)b.AddQuestion({*dnsmsg::Name::Parse(name), dnsmsg::Type::kA, dnsmsg::Class::kIN});
  return *b.Finish();
}

uint16_t Read16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }

void Check(const dnsUDPTransport::Taken& t, const std::vector<uint16_t>& ids,
           const std::vector<std::shared_ptr<dnsRouterQuery>>& queries) {
  if (!t.query) return;
  size_t i = 0;
  while (i < queries.size() && queries[i] != t.query) i++;
  if (i == queries.size()) abort();
  if (t.reply.size() < 12 || Read16(t.reply, 0) != ids[i]) abort();
  if (Read16(t.reply, 4) == 0) {
    if (Read16(t.reply, 6) != 0 || Read16(t.reply, 8) != 0 || Read16(t.reply, 10) != 0) abort();
    return;
  }
  auto q = dnsmsg::dnsFirstQuestion(t.reply);
  if (!q || !(*q == *t.query->question)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t mode = data[0] % 3;  // plain, codec, or both on the one endpoint
  const uint16_t base = uint16_t(data[1] << 8 | data[2]);
  std::span<const uint8_t> datagram(data + 3, size - 3);
  auto codec = std::make_shared<testing::KeyedComposer>(0x5a);
  const Endpoint ep = packet::MakeAddrPort("192.0.2.1", 53);
  auto t =
      std::make_shared<dnsUDPTransport>(nullptr, 1, 4, "udp4", SystemClock::Default(), nullptr);
  const char* names[] = {"one.test.", "Two.Test.", "three.test."};
  std::vector<uint16_t> ids;
  std::vector<std::shared_ptr<dnsRouterQuery>> queries;
  for (int i = 0; i < 3; i++) {
    uint16_t id = uint16_t(base + i);
    if (id == 0) id = 0x8000;
    auto q = std::make_shared<dnsRouterQuery>();
    q->originalID = uint16_t(0x1000 + i);
    q->question = *dnsmsg::dnsFirstQuestion(QueryFor(q->originalID, names[i]));
    const bool useCodec = mode == 1 || (mode == 2 && i == 1);
    if (!t->register_(ep, id, q, useCodec ? codec : nullptr)) continue;
    {
      std::lock_guard l(q->mu);
      q->keys.push_back({t, {ep, id}});
    }
    ids.push_back(id);
    queries.push_back(q);
  }
  Check(t->takeResponse(ep, datagram), ids, queries);
  // The same bytes under a registered ID, plain and sealed.
  if (datagram.size() >= 2 && !ids.empty()) {
    std::vector<uint8_t> withID(datagram.begin(), datagram.end());
    withID[0] = uint8_t(ids.back() >> 8);
    withID[1] = uint8_t(ids.back());
    Check(t->takeResponse(ep, withID), ids, queries);
    auto sealed = *codec->EncodeDNSQuery(withID);
    Check(t->takeResponse(ep, sealed), ids, queries);
  }
  t->closeWithErrorAndQueries(ErrClosedConnection);
  return 0;
}
