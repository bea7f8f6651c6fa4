// The desktop backend's reading of a proxy server string ("http=h:p;https=h:p;socks=h:p", a bare
// "h:p" for http) before it writes the desktop's settings: a slot it fills has a port from 1 to
// 65535, a slot not named stays empty, and what it read, written back in the settings' own form,
// reads again the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/unicode.h"
#include "platform/sysproxy/utf16.h"

using namespace velto;
namespace sp = platform::sysproxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string server(reinterpret_cast<const char*>(data), size);
  std::string hosts[3];
  int ports[3] = {0, 0, 0};
  if (!sp::parseDesktopProxyServer(server, hosts, ports)) return 0;
  static constexpr const char* kKeys[] = {"http", "https", "socks"};
  std::string written;
  bool plain = true;
  for (int i = 0; i < 3; ++i) {
    if (ports[i] == 0) {
      if (!hosts[i].empty()) std::abort();
      continue;
    }
    if (ports[i] < 1 || ports[i] > 65535) std::abort();
    const std::string& h = hosts[i];
    // Brackets of its own, or blanks in front (kept only inside brackets), are not carried by
    // the written form.
    if (h.find_first_of("[]") != std::string::npos || unicode::TrimSpace(h + "x") != h + "x") {
      plain = false;
    }
    if (!written.empty()) written += ';';
    written += std::string(kKeys[i]) + "=" +
               (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" +
               std::to_string(ports[i]);
  }
  if (!plain) return 0;
  std::string again_hosts[3];
  int again_ports[3] = {0, 0, 0};
  if (!sp::parseDesktopProxyServer(written, again_hosts, again_ports)) std::abort();
  for (int i = 0; i < 3; ++i) {
    if (again_hosts[i] != hosts[i] || again_ports[i] != ports[i]) std::abort();
  }
  return 0;
}
