// The exit-IP reply parser in both forms (echo service and backend): a reply over 256 bytes is
// always refused; an accepted address is a public unicast address of the wanted family in
// canonical text, which reads back as itself in either form.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.h"
#include "control/service/exit_ip.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool ipv6 = (data[0] & 1) != 0;
  const bool backend = (data[0] & 2) != 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  Result<std::string> ip = control::parseVPNExitIPReply(body, ipv6, backend);
  if (body.size() > control::kVPNExitIPMaxBody && ip) std::abort();
  if (!ip) return 0;
  if (ip->empty() || (ip->find(':') != std::string::npos) != ipv6) std::abort();
  const std::string echo = R"({"ip":")" + *ip + R"("})";
  const std::string wrapped = R"({"data":)" + echo + "}";
  Result<std::string> again = control::parseVPNExitIPReply(echo, ipv6, false);
  Result<std::string> again_backend = control::parseVPNExitIPReply(wrapped, ipv6, true);
  if (!again || *again != *ip || !again_backend || *again_backend != *ip) std::abort();
  if (control::parseVPNExitIPReply(echo, !ipv6, false)) std::abort();
  return 0;
}
