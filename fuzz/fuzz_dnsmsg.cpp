// Reads arbitrary bytes as a DNS message. Whatever parses must pack again (with and without
// compression) and read back to the same message; the streaming helpers and the name parser must
// never crash on the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dnsmsg/dnsmsg.h"
#include "dnsmsg/router_helpers.h"

using namespace velto;
using namespace velto::dnsmsg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  (void)dnsRouterQuestion(in);
  (void)dnsRouterAnswerRecords(in);
  (void)dnsRouterCNAMEResourceRecords(in);
  (void)SplitTCPFrame(in);

  if (auto n = Name::Parse(std::string_view(reinterpret_cast<const char*>(data), size))) {
    auto again = Name::Parse(n->String());
    if (!again || !(*again == *n)) abort();
  }

  auto m = Parse(in);
  if (!m) return 0;
  for (bool compress : {true, false}) {
    auto packed = Pack(*m, compress);
    if (!packed) {
      // Names that the input compressed more than we do can outgrow the size limit.
      if (errors::Is(packed.error(), ErrTooLarge)) continue;
      abort();
    }
    auto back = Parse(*packed);
    if (!back || !(*back == *m)) abort();
  }
  if (auto reply = dnsRouterErrorResponse(in, 2); reply && !Parse(*reply)) abort();
  return 0;
}
