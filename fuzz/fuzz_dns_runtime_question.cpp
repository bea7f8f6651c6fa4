// Reads arbitrary bytes as a DNS query datagram from the tunnel and builds the question part of
// the runtime's reply log lines. It must never read past the query (a query of 0 or 1 byte has no
// identifier), and the text is one of its two forms.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/veltovpn/udp_flow.h"

using namespace velto;
using namespace velto::veltovpn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string fields = dnsRuntimeQuestionLogFields(std::span<const uint8_t>(data, size));
  if (!fields.starts_with("qname=") && !fields.starts_with("id=")) abort();
  if (size < 2 && fields != "id=-1 qname=<parse-error> qtype=0") abort();
  return 0;
}
