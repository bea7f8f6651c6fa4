#include "engine/dnsrouter/errors.h"

namespace velto::dnsrouter {

velto::Error NewDNSDatagramError(velto::Error cause) {
  velto::Error inner = cause;
  return velto::Error::Typed(dnsDatagramError{std::move(cause)},
                             {errInvalidDNSUDPTransport, std::move(inner)});
}

}  // namespace velto::dnsrouter
