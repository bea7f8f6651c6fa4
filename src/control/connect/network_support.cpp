#include "control/connect/network_support.h"

#include <algorithm>
#include <string>

namespace velto::control {

bool networkConfigSupportsAddr(const engine::NetworkConfigStatus& st,
                               const std::optional<boost::asio::ip::address>& addr) {
  if (!addr) return true;
  const std::string family = addr->is_v4() ? "ipv4" : "ipv6";
  if (!st.PrimaryFamilies.empty()) {
    return std::find(st.PrimaryFamilies.begin(), st.PrimaryFamilies.end(), family) !=
           st.PrimaryFamilies.end();
  }
  const std::string prefix = family + " ";
  return std::any_of(st.PrimaryRoutes.begin(), st.PrimaryRoutes.end(),
                     [&](const std::string& r) { return r.starts_with(prefix); });
}

}  // namespace velto::control
