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

const veltosocks::NetOpError* netOp(const Error& e) {
  const std::any* p = e.Payload();
  return p != nullptr ? std::any_cast<veltosocks::NetOpError>(p) : nullptr;
}

// The operation error's own text: the operation, the network, the redacted destination.
std::string netOpText(const veltosocks::NetOpError& op) {
  std::string s = op.Op;
  if (!op.Net.empty()) s += " " + op.Net;
  if (!op.Addr.empty()) s += " " + sensitive::RedactHost(op.Addr);
  return s;
}

}  // namespace

std::string redactNetworkWarningError(const Error& err) {
  if (!err) return "";
  const std::string& text = err.Message();
  const std::vector<Error>& causes = err.Causes();
  if (const veltosocks::NetOpError* op = netOp(err)) return netOpText(*op);
  // A network operation error rides as a record beside its cause (veltosocks::MakeNetOpError).
  if (causes.size() == 2) {
    if (const veltosocks::NetOpError* op = netOp(causes[0])) {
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
