// A control reply's status and body as the client reads them: a failed reply is classified into
// the shared sentinels, a successful one decoded into the daemon status. The classification of
// a failed reply never succeeds, a 404 always means not found, and a decoded status encodes. The
// same body decoded as each reply the split, log, diag and update commands print goes through
// their text writers, whose output must never carry a raw escape character.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/diag_output.h"
#include "app/log_output.h"
#include "app/output.h"
#include "app/split_output.h"
#include "app/update_output.h"
#include "base/json.h"
#include "base/sentinels.h"
#include "control/api/api.h"
#include "state/daemon_status.h"

using namespace velto;

namespace {

// Decodes the body as T and writes it through `write`; text output holds no ESC byte.
template <typename T, typename Write>
void throughWriter(std::string_view body, Write&& write) {
  T v{};
  if (!control::api::decodeJSONBody(body, v)) return;
  app::StringWriter w(40);
  write(w, v);
  if (w.str().find('\x1b') != std::string::npos) std::abort();
}

}  // namespace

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

  namespace api = control::api;
  throughWriter<api::SplitRulesListResult>(body, [](app::Writer& w, const auto& r) {
    app::writeSplitRulesListText(w, r.Dir, r.Files, r.Rules);
  });
  throughWriter<api::SplitRulesPathResult>(
      body, [](app::Writer& w, const auto& r) { app::writeSplitRulesPathText(w, r.Dir, r.Files); });
  throughWriter<api::SplitRuleMutationResult>(body, [](app::Writer& w, const auto& r) {
    for (const char* action : {"add", "remove", "import"}) app::writeSplitRuleMutationText(w, action, r);
  });
  throughWriter<api::SplitReloadResult>(
      body, [](app::Writer& w, const auto& r) { app::writeSplitReloadText(w, r); });
  throughWriter<api::SplitDNSMutationResult>(
      body, [](app::Writer& w, const auto& r) { app::writeSplitDNSMutationText(w, r); });
  throughWriter<state::RuntimeMetricsStatus>(
      body, [](app::Writer& w, const auto& r) { app::writeRuntimeMetricsText(w, r); });
  throughWriter<state::HeapProfileResult>(
      body, [](app::Writer& w, const auto& r) { app::writeHeapProfileText(w, r); });
  throughWriter<state::UpdateStatus>(
      body, [](app::Writer& w, const auto& r) { app::writeUpdateStatusText(w, r); });
  throughWriter<state::DiagnosticLogConfig>(
      body, [](app::Writer& w, const auto& r) { app::writeDiagnosticLogConfigText(w, r); });
  throughWriter<std::vector<state::LogEntry>>(body, [](app::Writer& w, const auto& r) {
    app::writeLogsText(w, app::mergeLogEntries(r, r), {}, static_cast<int64_t>(r.size()), false);
  });
  return 0;
}
