#include "engine/packetnet/warnings.h"

#include "engine/veltosocks/net.h"
#include "sensitive/sensitive.h"

namespace velto::packetnet {

namespace {

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty() || from == to) return text;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The record the error itself carries (not one deeper in its chain).
template <typename T>
const T* own(const Error& e) {
  const std::any* p = e.Payload();
  return p != nullptr ? std::any_cast<T>(p) : nullptr;
}

// The operation error's own text: the operation, the network, the redacted destination.
std::string netOpText(const veltosocks::NetOpError& op) {
  std::string s = op.Op;
  if (!op.Net.empty()) s += " " + op.Net;
  if (!op.Addr.empty()) s += " " + sensitive::RedactHost(op.Addr);
  return s;
}

// The lookup error's name and server as tokens ("host#..." or "ip#..."), its message with the
// wrapped cause's text redacted in place.
std::string dnsText(const veltosocks::DNSError& dns, const Error& cause) {
  std::string s = "lookup " + sensitive::RedactHost(dns.Name);
  if (!dns.Server.empty()) s += " on " + sensitive::RedactHost(dns.Server);
  std::string message = dns.Message;
  if (cause) {
    message = replaceAll(std::move(message), cause.Message(), redactNetworkWarningError(cause));
  }
  return s + ": " + message;
}

}  // namespace

std::string redactNetworkWarningError(const Error& err) {
  if (!err) return "";
  const std::string& text = err.Message();
  const std::vector<Error>& causes = err.Causes();
  if (const veltosocks::NetOpError* op = own<veltosocks::NetOpError>(err)) return netOpText(*op);
  if (const veltosocks::DNSError* dns = own<veltosocks::DNSError>(err)) {
    return dnsText(*dns, causes.empty() ? Error() : causes[0]);
  }
  // A network operation error rides as a record beside its cause (veltosocks::MakeNetOpError).
  if (causes.size() == 2) {
    if (const veltosocks::NetOpError* op = own<veltosocks::NetOpError>(causes[0])) {
      return netOpText(*op) + ": " + redactNetworkWarningError(causes[1]);
    }
  }
  std::string out = text;
  for (const Error& c : causes) {
    if (c) out = replaceAll(std::move(out), c.Message(), redactNetworkWarningError(c));
  }
  return out;
}

}  // namespace velto::packetnet
