// Where the local proxy listens; a header of its own so that the connect configurations can carry
// it without the proxy's Asio headers.
#pragma once

#include <string>

namespace velto::proxy {

struct SOCKS5Config {
  std::string ListenAddress;  // empty: "127.0.0.1"
  int ListenPort = 0;         // 1..65535
};

}  // namespace velto::proxy
