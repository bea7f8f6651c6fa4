// Split rule and split DNS routes; every one repeats the authorisation check, the reads too.
#include "control/api/records.h"
#include "control/server/handlers.h"

namespace velto::control::server {

// Reads the paths from the service, not through an operation, and has no failure branch: past the
// shape check the answer is 200.
void handleSplitRulesPath(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!readShape(s, w, r, "GET", true)) return;
  writeJSON(w, 200, s.version, splitRulesPathResult(s.service->Paths()));
}

// The kind goes on just as the query gives it. Nothing here checks it, so reply sends whatever
// ListSplitRules makes of it.
void handleSplitRules(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!readShape(s, w, r, "GET", true)) return;
  reply(s, w, s.ops->ListSplitRules(queryValue(r.query, "kind")));
}

// The add, remove and import routes decode the same request type and differ in what they read: add
// takes Kind and Pattern, remove Pattern alone, import Kind and Content.
void handleSplitRulesAdd(Server::Impl& s, ResponseWriter& w, Request& r) {
  api::splitRuleRequest req;
  if (!commandShape(s, w, r, true, req)) return;
  reply(s, w, s.ops->AddSplitRule(r.ctx, req.Kind, req.Pattern));
}

void handleSplitRulesRemove(Server::Impl& s, ResponseWriter& w, Request& r) {
  api::splitRuleRequest req;
  if (!commandShape(s, w, r, true, req)) return;
  // A pattern leaves every kind's file, so the kind is not passed on.
  reply(s, w, s.ops->RemoveSplitRule(r.ctx, req.Pattern));
}

void handleSplitRulesImport(Server::Impl& s, ResponseWriter& w, Request& r) {
  api::splitRuleRequest req;
  if (!commandShape(s, w, r, true, req)) return;
  reply(s, w, s.ops->ImportSplitRules(r.ctx, req.Kind, req.Content));
}

void handleSplitRulesReload(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!readShape(s, w, r, "POST", true)) return;
  reply(s, w, s.ops->ReloadSplitRules(r.ctx));
}

void handleSplitReload(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!readShape(s, w, r, "POST", true)) return;
  reply(s, w, s.ops->ReloadSplit(r.ctx));
}

void handleSplitDNS(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!readShape(s, w, r, "GET", true)) return;
  reply(s, w, s.ops->SplitDNSStatus());
}

// Two methods share this route, so the checks are spelled out in order: method, then control
// permission, then, for POST only, the body.
void handleSplitDNSLocal(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!methodFirst(s, w, r, {"POST", "DELETE"})) return;
  // True here means refused, the reverse of the helpers around it, hence no negation.
  if (s.requireDaemonControl(w, r)) return;
  // Answered before decodeBody, so a DELETE needs no body.
  if (r.method == "DELETE") {
    reply(s, w, s.ops->ClearSplitDNSLocal(r.ctx));
    return;
  }
  api::splitDNSLocalRequest req;
  if (!decodeBody(s, w, r, req)) return;
  reply(s, w, s.ops->SetSplitDNSLocal(r.ctx, std::move(req.LocalDirectDNS)));
}

void handleSplitDNSPolicy(Server::Impl& s, ResponseWriter& w, Request& r) {
  api::splitDNSPolicyRequest req;
  if (!commandShape(s, w, r, true, req)) return;
  reply(s, w, s.ops->SetSplitDNSPolicy(r.ctx, req.Policy));
}

// One route turns the setting on and off: Enabled carries the choice.
void handleSplitDNSFakeIP(Server::Impl& s, ResponseWriter& w, Request& r) {
  api::splitDNSFakeIPRequest req;
  if (!commandShape(s, w, r, true, req)) return;
  reply(s, w, s.ops->SetSplitDNSFakeIP(r.ctx, req.Enabled));
}

void handleSplitDNSReset(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!readShape(s, w, r, "POST", true)) return;
  reply(s, w, s.ops->ResetSplitDNS(r.ctx));
}

}  // namespace velto::control::server
