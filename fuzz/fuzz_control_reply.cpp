// A control reply's status and body as the client reads them: a failed reply is classified into
// the shared sentinels, a successful one decoded into the daemon status. The classification of
// a failed reply never succeeds, a 404 always means not found, and a decoded status encodes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/sentinels.h"
#include "control/api/api.h"
#include "state/daemon_status.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int status = 100 + (data[0] | (data[1] << 8)) % 500;
  std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  if (status >= 400) {
    Error err = control::api::ClassifyReply(status, control::api::StatusText(status), body);
    if (!err) std::abort();
    if (status == 404 && !errors::Is(err, ErrNotFound)) std::abort();
    return 0;
  }
  state::DaemonStatus st;
  if (control::api::decodeJSONBody(body, st)) (void)json::Marshal(st);
  return 0;
}
