// A body of POST /v1/logs/diagnostics through the route's decoding into the front end's
// ConfigureDiagnosticsLog on a fake clock: any TTL (INT64_MIN and INT64_MAX included) ends
// between now and 100 years on, a switched-on level is one of the five words and a category one
// of the vocabulary; a refused request leaves the switch as it was.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "control/api/records.h"
#include "control/service/diagnostics.h"
#include "log/diaglog/diaglog.h"

using namespace velto;

namespace {
class DropLog final : public control::diagnosticsFrontEnd::Parent {
 public:
  void Log(std::string_view, std::string_view) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FakeClock clock(Time::FromCivil(2030, 1, 1));
  static DropLog log;
  static control::diagnosticsFrontEnd front(log, {.clock = &clock});
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  control::api::diagnosticLogRequest req;
  if (!json::Unmarshal(body, req)) return 0;

  const std::string before = json::Marshal(front.DiagnosticsLogSnapshot());
  Result<state::DiagnosticLogConfig> got =
      front.ConfigureDiagnosticsLog(req.Level, req.Categories, req.TTLSeconds, req.Reset);
  if (!got) {
    if (json::Marshal(front.DiagnosticsLogSnapshot()) != before) std::abort();
    return 0;
  }
  if (req.Reset) {
    if (got->Enabled || !got->Level.empty()) std::abort();
    return 0;
  }
  const Time now = clock.Now();
  if (!got->Enabled || got->Until <= now || got->Until > now.Add(diaglog::kMaxTTL)) std::abort();
  bool level_known = false;
  for (const char* l : {"debug", "info", "notice", "warn", "error"}) level_known |= got->Level == l;
  if (!level_known) std::abort();
  for (const std::string& c : got->Categories) {
    bool known = false;
    for (const char* v : {"control", "controldns", "dns", "tcp", "udp", "egress"}) known |= c == v;
    if (!known) std::abort();
  }
  return 0;
}
