// Status, diagnostics and log routes: mostly plain reads that never fail, so they are safe to
// poll.
#include "control/api/records.h"
#include "control/server/handlers.h"

namespace velto::control::server {

void handleVersion(Server::Impl& s, ResponseWriter& w, Request& r) {
  // No authorisation repeat and no service call: the single-instance probe and the GUI's
  // service recovery rely on this answering in any state.
  if (!readShape(s, w, r, "GET", false)) return;
  api::versionResponse v{.Version = s.version,
                         .APIVersion = std::string(api::kControlVersion),
                         .Capabilities = {"exact_group_selector"}};
  writeJSON(w, 200, s.version, v);
}

void handleStatus(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!readShape(s, w, r, "GET", false)) return;
  const controlCaller caller = controlCallerFromRequest(r);
  // The same bytes as writeJSON, encoding again only what changed since the writer's last poll:
  // a poll's status mostly repeats the one before. The record is assembled into the writer's
  // own, over the one before (a network-monitor error beside the status is not this route's to
  // report). The status line is set after: a failure on the way still answers 500.
  std::string& body = w.body();
  body.reserve(body.size() + 4096);
  s.statusWriters.Append(
      [&](state::DaemonStatus& out) { s.service->status().StatusForCallerInto(caller, out); },
      body);
  body.push_back('\n');
  setVersionHeaders(w, s.version);
  w.WriteHeader(200);
}

void handleTraffic(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!readShape(s, w, r, "GET", false)) return;
  writeJSON(w, 200, s.version, s.service->traffic().View());
}

void handleDoctor(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!methodFirst(s, w, r, {"GET", "POST"})) return;
  writeJSON(w, 200, s.version, s.service->status().DoctorForCaller(controlCallerFromRequest(r)));
}

void handleTrace(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!readShape(s, w, r, "POST", false)) return;
  api::traceRequest req;
  if (!decodeRequiredBody(s, w, r, req)) return;
  writeJSON(w, 200, s.version, s.service->status().Trace(req.Target));
}

void handleLogs(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!readShape(s, w, r, "GET", false)) return;
  writeJSON(w, 200, s.version, s.service->logs().Logs());
}

void handleLogsClear(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!readShape(s, w, r, "POST", true)) return;
  Result<state::LogClearResult> cleared = s.service->logs().ClearLogs();
  if (!cleared) {
    writeError(w, 500, s.version, cleared.error());
    return;
  }
  writeJSON(w, 200, s.version, *cleared);
}

void handleLogsDiagnostics(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!multiShape(s, w, r, false)) return;
  if (r.method == "GET") {
    reply(s, w, s.ops->DiagnosticsLogSnapshot());
    return;
  }
  if (r.method != "POST") {
    methodNotAllowed(s, w, r);
    return;
  }
  if (s.requireDaemonControl(w, r)) return;
  api::diagnosticLogRequest req;
  if (!decodeBody(s, w, r, req)) return;
  replyFixed(s, w,
             s.ops->ConfigureDiagnosticsLog(req.Level, req.Categories, req.TTLSeconds, req.Reset),
             400);
}

void handleRuntimeMetrics(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!readShape(s, w, r, "GET", false)) return;
  reply(s, w, s.ops->RuntimeMetrics());
}

void handleHeapProfile(Server::Impl& s, ResponseWriter& w, Request& r) {
  api::heapProfileRequest req;
  if (!commandShape(s, w, r, true, req)) return;
  replyFixed(s, w, s.ops->WriteHeapProfile(req.GC), 500);
}

}  // namespace velto::control::server
