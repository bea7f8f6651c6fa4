// The PAC of a connected daemon as a browser gets it: the port and version the status reports,
// the script fetched with curl inside the harness's namespace and run by node.
//
//   StoredPAC pac = StoredPACOf(h);              // mode.pac_port, mode.pac_version
//   RunOutcome got = FetchPAC(h, pac);           // curl http://127.0.0.1:<port>/pac?v=<version>
//   Error err = PACNamesTheProxy(h, &decision);  // both, then FindProxyForURL for page.test
#pragma once

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "daemon_harness.h"
#include "support/pac_node.h"

namespace velto::e2e {

struct StoredPAC {
  int port = 0;
  std::string version;
};

// The port and version stored in the mode, as the status reports them.
inline StoredPAC StoredPACOf(DaemonHarness& h) {
  StoredPAC out;
  std::string reply = h.Control("GET", "/v1/status");
  size_t body = reply.find("\r\n\r\n");
  if (body == std::string::npos) return out;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(reply.substr(body + 4), ec);
  if (ec || !v.is_object() || !v.as_object().contains("mode")) return out;
  const boost::json::object& mode = v.at("mode").as_object();
  if (const auto* p = mode.if_contains("pac_port"); p && p->is_number()) {
    out.port = static_cast<int>(p->to_number<int64_t>());
  }
  if (const auto* s = mode.if_contains("pac_version"); s && s->is_string()) {
    out.version = s->as_string().c_str();
  }
  return out;
}

inline RunOutcome FetchPAC(DaemonHarness& h, const StoredPAC& pac) {
  return h.InNamespace({"curl", "-sS", "--max-time", "20",
                        "http://127.0.0.1:" + std::to_string(pac.port) + "/pac?v=" + pac.version});
}

// The stored PAC port serves a script that sends http://page.test/ to the harness's proxy
// listener; decision (when given) gets what the script answered.
inline Error PACNamesTheProxy(DaemonHarness& h, std::string* decision = nullptr) {
  const StoredPAC pac = StoredPACOf(h);
  if (pac.port <= 0) return Error::New("the status reports no pac_port");
  RunOutcome got = FetchPAC(h, pac);
  if (got.code != 0) {
    return Error::New("curl of the PAC on port " + std::to_string(pac.port) + " exited " +
                      std::to_string(got.code) + ": " + got.err);
  }
  pac::testing::NodeOutcome run =
      pac::testing::RunInNode(got.out, {}, {{"http://page.test/", "page.test"}});
  if (!run.ok) return Error::New("node could not run the PAC: " + run.error);
  const std::string want = "PROXY " + h.listen() + "; SOCKS " + h.listen() + ";";
  if (decision != nullptr) *decision = run.decisions.empty() ? "" : run.decisions[0];
  if (run.decisions != std::vector<std::string>{want}) {
    return Error::New("the PAC answered " + (run.decisions.empty() ? "nothing" : run.decisions[0]) +
                      ", not " + want);
  }
  return {};
}

}  // namespace velto::e2e
