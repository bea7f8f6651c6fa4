// Feeds arbitrary bytes to every parser of the backend's JSON replies (the first byte picks one):
// the error envelope, login and user info, heartbeat, node connect, the domain directory and the
// WireGuard node's answer. Whatever they accept must hold the invariants their callers rely on.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "account/account.h"
#include "apiutil/directory.h"
#include "apiutil/frame.h"
#include "catalogapi/catalogapi.h"
#include "http/http.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      http::Response resp;
      resp.status_code = 400 + data[0] % 200;
      resp.reason = "Status";
      resp.body = std::string(body);
      Error err = apiutil::ParseAPIError(resp, "https://api.velto.test");
      const apiutil::APIError* e = errors::As<apiutil::APIError>(err);
      if (e == nullptr || e->Message.empty()) std::abort();
      break;
    }
    case 1: {
      auto r = account::parseLoginReply(body, "https://api.velto.test/", "login");
      if (r && r->BaseURL != "https://api.velto.test") std::abort();
      break;
    }
    case 2:
      (void)catalogapi::parseHeartbeatResponse(body);
      break;
    case 3: {
      state::PersistentState st;
      st.Catalog.Nodes.push_back(state::Node{.ID = "42", .Name = "n"});
      catalogapi::connectSelection sel{"42", std::nullopt, std::nullopt, st.Catalog.Nodes[0]};
      auto p = catalogapi::parseConnectReply(body, "https://api.velto.test", st, sel);
      if (p && p->Node.ID != "42") std::abort();  // a fixed-node request never changes node
      if (p && p->Protocol != "veltosocks" && p->Protocol != "wireguard" && p->Protocol != "auto") {
        std::abort();
      }
      break;
    }
    case 4: {
      auto urls = apiutil::parseAPIDomainsCDNResponse(body);
      if (urls) {
        for (const std::string& u : *urls) {
          if (!apiutil::normalizeRemoteAPIBaseURL(u).second) std::abort();  // only safe ones
        }
      }
      break;
    }
    case 5: {
      auto addrs = catalogapi::parseWireGuardManageResponse(body);
      if (addrs && (addrs->empty() || addrs->size() > 2)) std::abort();
      break;
    }
  }
  return 0;
}
