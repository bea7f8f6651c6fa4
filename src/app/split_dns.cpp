// "split dns": the daemon's split DNS settings (policy, trusted local servers, the fake-IP
// switch) shown, changed and reset through the daemon, which validates, stores and reloads them.
#include "app/app.h"
#include "app/command_words.h"
#include "app/commands.h"
#include "app/control_call.h"
#include "app/help.h"
#include "app/split_output.h"
#include "base/unicode.h"
#include "control/client/client.h"

namespace velto::app {

namespace {

using control::api::SplitDNSMutationResult;
using control::client::Client;

std::string fakeIPText(const config::SplitDNSConfig& c) {
  if (!c.FakeIPEnabled) return "enabled (default)";
  return *c.FakeIPEnabled ? "enabled (user)" : "disabled (user)";
}

}  // namespace

void writeSplitDNSStatusText(Writer& w, const config::SplitDNSConfig& c) {
  writeLine(w, "dns_policy: " + c.Policy);
  writeSplitDNSFakeIPStatusText(w, c);
  if (c.LocalDirectDNS.empty()) {
    writeLine(w, "local_dns: <empty>");
    return;
  }
  std::string joined;
  for (const std::string& s : c.LocalDirectDNS) joined += (joined.empty() ? "" : ", ") + s;
  writeLine(w, "local_dns: " + joined);
}

void writeSplitDNSFakeIPStatusText(Writer& w, const config::SplitDNSConfig& c) {
  writeLine(w, "fake_ip: " + fakeIPText(c));
}

void writeSplitDNSMutationText(Writer& w, const SplitDNSMutationResult& r) {
  writeSplitDNSStatusText(w, r.Config);
  if (r.RuntimeReloaded) writeLine(w, "active runtime reloaded");
}

Status App::printSplitDNSMutation(bool json, const Result<SplitDNSMutationResult>& r) {
  if (!r) return Fail(mapError(r.error()));
  if (json) return printJSON(stdout_, *r);
  return printText(stdout_, [&](Writer& out) { writeSplitDNSMutationText(out, *r); });
}

Status App::runSplitDNS(const Context& ctx, const std::vector<std::string>& words) {
  std::string sub = "status";
  std::vector<std::string> rest = words;
  if (!words.empty() && !isOptionWord(words[0])) {
    auto resolved = resolveSubcommandToken(words, "split dns", splitDNSSubcommandSpecs);
    if (!resolved) return Fail(usageError("%v", resolved.error()));
    sub = *resolved;
    rest.erase(rest.begin());
  }
  auto client = controlClient();
  if (!client) return Fail(mapError(client.error()));
  Client& c = **client;
  if (sub == "local") return runSplitDNSLocal(ctx, c, rest);
  if (sub == "reset") return runSplitDNSReset(ctx, c, rest);
  if (sub == "policy") return runSplitDNSPolicy(ctx, c, rest);
  if (sub == "fake-ip") return runSplitDNSFakeIP(ctx, c, rest);
  if (sub != "status") return Fail(usageError("unknown split dns subcommand %q", sub));

  auto w = parseJSONWordsLeading(rest, "split dns status");
  if (!w) return Fail(w.error());
  if (!w->positional.empty()) {
    return Fail(usageError("split dns status does not accept positional arguments"));
  }
  auto r = runControlCall(*this, c.split().SplitDNSStatus(ctx));
  if (!r) return Fail(mapError(r.error()));
  if (w->json) return printJSON(stdout_, *r);
  return printText(stdout_, [&](Writer& out) { writeSplitDNSStatusText(out, r->Config); });
}

Status App::runSplitDNSFakeIP(const Context& ctx, Client& c,
                              const std::vector<std::string>& words) {
  std::string sub = "status";
  std::vector<std::string> rest = words;
  if (!words.empty() && !isOptionWord(words[0])) {
    sub = unicode::TrimSpace(words[0]);
    rest.erase(rest.begin());
  }
  auto w = parseJSONWordsMixed(rest, "split dns fake-ip");
  if (!w) return Fail(w.error());
  // Before the word is judged: "maybe extra" is refused for its extra word.
  if (!w->positional.empty()) {
    return Fail(usageError("split dns fake-ip %s does not accept positional arguments", sub));
  }
  if (sub == "status") {
    auto r = runControlCall(*this, c.split().SplitDNSStatus(ctx));
    if (!r) return Fail(mapError(r.error()));
    if (w->json) return printJSON(stdout_, *r);
    return printText(stdout_, [&](Writer& out) { writeSplitDNSFakeIPStatusText(out, r->Config); });
  }
  if (sub == "on" || sub == "off") {
    return printSplitDNSMutation(
        w->json, runControlCall(*this, c.split().SetSplitDNSFakeIP(ctx, sub == "on")));
  }
  return Fail(usageError("%s\nunknown split dns fake-ip subcommand %q",
                         subcommandUsage("split dns fake-ip", invocationInteractive_), sub));
}

Status App::runSplitDNSLocal(const Context& ctx, Client& c,
                             const std::vector<std::string>& words) {
  if (words.empty() || isOptionWord(words[0])) {
    return Fail(usageError("%s\nmissing required subcommand: set or clear",
                           subcommandUsage("split dns local", invocationInteractive_)));
  }
  auto sub = resolveSubcommandToken(words, "split dns local", splitDNSLocalSubcommandSpecs);
  if (!sub) return Fail(usageError("%v", sub.error()));
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  if (*sub == "set") return runSplitDNSLocalSet(ctx, c, rest);
  if (*sub == "clear") return runSplitDNSLocalClear(ctx, c, rest);
  return Fail(usageError("unknown split dns local subcommand %q", words[0]));
}

Status App::runSplitDNSLocalSet(const Context& ctx, Client& c,
                                const std::vector<std::string>& words) {
  auto w = parseJSONWordsMixed(words, "split dns local set");
  if (!w) return Fail(w.error());
  if (w->positional.empty()) {
    return Fail(usageError("%s\nmissing required argument: <dns> [dns...]",
                           subcommandUsage("split dns local set", invocationInteractive_)));
  }
  return printSplitDNSMutation(
      w->json, runControlCall(*this, c.split().SetSplitDNSLocal(ctx, w->positional)));
}

Status App::runSplitDNSLocalClear(const Context& ctx, Client& c,
                                  const std::vector<std::string>& words) {
  auto w = parseJSONWordsLeading(words, "split dns local clear");
  if (!w) return Fail(w.error());
  if (!w->positional.empty()) {
    return Fail(usageError("split dns local clear does not accept positional arguments"));
  }
  return printSplitDNSMutation(w->json, runControlCall(*this, c.split().ClearSplitDNSLocal(ctx)));
}

Status App::runSplitDNSPolicy(const Context& ctx, Client& c,
                              const std::vector<std::string>& words) {
  auto w = parseJSONWordsMixed(words, "split dns policy");
  if (!w) return Fail(w.error());
  if (w->positional.size() != 1) {
    return Fail(usageError("%s\nmissing required argument: <tunnel-only|dual-explicit|dual-auto>",
                           subcommandUsage("split dns policy", invocationInteractive_)));
  }
  return printSplitDNSMutation(
      w->json, runControlCall(*this, c.split().SetSplitDNSPolicy(ctx, w->positional[0])));
}

Status App::runSplitDNSReset(const Context& ctx, Client& c,
                             const std::vector<std::string>& words) {
  auto w = parseJSONWordsLeading(words, "split dns reset");
  if (!w) return Fail(w.error());
  if (!w->positional.empty()) {
    return Fail(usageError("split dns reset does not accept positional arguments"));
  }
  return printSplitDNSMutation(w->json, runControlCall(*this, c.split().ResetSplitDNS(ctx)));
}

}  // namespace velto::app
