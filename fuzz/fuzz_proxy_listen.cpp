// "proxy listen" values applied to random stored listeners: the input holds the stored
// listeners (scheme and address per line, up to a blank line) and then the value. A success is
// exactly two listeners, socks5 then http, on one address whose host passes the listen-host rule
// and whose port is a canonical decimal from 1 to 65535.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/proxy_listen.h"
#include "netaddr/text.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t split = in.find("\n\n");
  std::string_view stored = in.substr(0, split);
  const std::string_view value =
      split == std::string_view::npos ? std::string_view() : in.substr(split + 2);
  std::vector<state::Listener> current;
  while (!stored.empty() && current.size() < 8) {
    const size_t nl = stored.find('\n');
    const std::string_view line = stored.substr(0, nl);
    const size_t sp = line.find(' ');
    state::Listener l;
    l.Name = "l" + std::to_string(current.size());
    l.Scheme = std::string(line.substr(0, sp));
    if (sp != std::string_view::npos) l.Address = std::string(line.substr(sp + 1));
    current.push_back(std::move(l));
    if (nl == std::string_view::npos) break;
    stored.remove_prefix(nl + 1);
  }
  Result<app::proxyListenValue> r = app::parseProxyListenValue(current, value);
  if (!r) return 0;
  const std::vector<state::Listener>& got = r->Listeners;
  if (got.size() != 2 || got[0].Scheme != "socks5" || got[1].Scheme != "http") std::abort();
  if (got[0].Address != got[1].Address) std::abort();
  auto hp = netaddr::SplitHostPort(got[0].Address);
  if (!hp || !netaddr::IsListenHost(hp->first)) std::abort();
  if (netaddr::JoinHostPort(hp->first, hp->second) != got[0].Address) std::abort();
  const std::string& port = hp->second;
  if (port.empty() || port.size() > 5 || port[0] == '0') std::abort();
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') std::abort();
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535) std::abort();
  return 0;
}
