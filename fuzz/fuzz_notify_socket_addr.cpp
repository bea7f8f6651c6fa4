// NOTIFY_SOCKET's value, as the service manager (or anyone who sets the environment) gives it.
// An accepted name fits the address it fills: a path keeps its terminating zero and an abstract
// name starts with a zero byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "systemd/notify/notify.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  Result<notify::UnixAddr> a = notify::ResolveSocketAddr(name);
  if (!a) return 0;
  size_t used = a->len - offsetof(sockaddr_un, sun_path);
  if (used > sizeof(a->addr.sun_path) || name.empty()) std::abort();
  if (name[0] == '@') {
    if (a->addr.sun_path[0] != '\0' || used != name.size()) std::abort();
    if (std::memcmp(a->addr.sun_path + 1, name.data() + 1, name.size() - 1) != 0) std::abort();
  } else {
    if (name[0] != '/' || used != name.size() + 1) std::abort();
    if (std::memcmp(a->addr.sun_path, name.data(), name.size()) != 0) std::abort();
  }
  return 0;
}
