// The "kill-switch" command: shows the kill switch (from the state file when no daemon answers)
// and changes it through the daemon: off, on, lockdown and the older allow-LAN preference.
#include "app/app.h"
#include "app/control_call.h"
#include "app/flags.h"
#include "base/unicode.h"
#include "control/client/client.h"

namespace velto::app {

namespace {

// "off", "lockdown" (enabled and exactly "lockdown") or "on".
std::string killSwitchStateWord(const state::KillSwitchStatus& s) {
  if (!s.Enabled) return "off";
  return s.Mode == "lockdown" ? "lockdown" : "on";
}

std::string orNoneTrimmed(std::string_view v) {
  return unicode::TrimSpace(v).empty() ? std::string("<none>") : std::string(v);
}

// One line of "key: value", the value's control characters escaped.
void addLine(std::string& out, std::string_view key, std::string_view value) {
  out.append(key).append(": ");
  appendEscapedText(out, value);
  out.push_back('\n');
}

void writeKillSwitchAllowLANFields(std::string& out, const state::KillSwitchStatus& s) {
  addLine(out, "allow_lan", s.AllowLAN ? "on" : "off");
  addLine(out, "lan_policy", orNoneTrimmed(s.LANPolicy.str()));
  if (!s.LANDiscovery.empty()) {
    std::string joined;
    for (const auto& d : s.LANDiscovery) joined += (joined.empty() ? "" : ",") + d;
    addLine(out, "lan_discovery", joined);
  }
}

// The words after the subcommand: option words to the parser named `name`, the rest positional;
// any positional word is refused.
Result<bool> parseJSONOnly(const std::vector<std::string>& words, const std::string& name) {
  mixedWords split = splitMixedWords(words);
  bool json = false;
  FlagSet fs;
  fs.Bool("json", &json);
  if (Status st = fs.Parse(split.options); !st) {
    return Fail(usageError("%s: %v", name, st.error()));
  }
  split.positional.insert(split.positional.end(), fs.Args().begin(), fs.Args().end());
  if (!split.positional.empty())
    return Fail(usageError("%s accepts no positional arguments", name));
  return json;
}

}  // namespace

Error App::daemonNeeded(const Error& err, std::string_view command) const {
  if (!errors::Is(err, ErrDaemonUnavailable) ||
      errors::Is(err, control::client::ErrDaemonNotResponding)) {
    return err;
  }
  // The change is the daemon's to make (it holds the filter table); the dial's chain of socket
  // errors would not tell the user what to do.
  if (usesAuthoritativeDaemonState()) {
    return errors::Errorf(
        "%w: `velto %s` needs the service's daemon; start it with `velto service start` (as "
        "root), then run the command again",
        ErrDaemonUnavailable, command);
  }
  return errors::Errorf(
      "%w: `velto %s` needs the daemon; start it with `velto start`, then run the command again",
      ErrDaemonUnavailable, command);
}

Result<state::KillSwitchStatus> App::killSwitchStatus(const Context& ctx) {
  auto client = controlClient();
  if (!client) return Fail(client.error());
  Result<state::KillSwitchStatus> st =
      runControlCall(*this, (*client)->killSwitch().KillSwitch(ctx));
  if (st || !shouldFallbackLocally(st.error())) return st;
  auto loaded = store_->Load();
  if (!loaded) return Fail(loaded.error());
  return state::DefaultKillSwitchStatusForState(loaded->KillSwitch);
}

Result<state::KillSwitchStatus> App::setKillSwitch(const Context& ctx, bool enabled) {
  auto client = controlClient();
  if (!client) return Fail(client.error());
  return runControlCall(*this, (*client)->killSwitch().SetKillSwitch(ctx, enabled));
}

Result<state::KillSwitchStatus> App::setKillSwitchMode(const Context& ctx,
                                                       const std::string& mode) {
  auto client = controlClient();
  if (!client) return Fail(client.error());
  return runControlCall(*this, (*client)->killSwitch().SetKillSwitchMode(ctx, mode));
}

Result<state::KillSwitchStatus> App::setKillSwitchAllowLAN(const Context& ctx, bool enabled) {
  auto client = controlClient();
  if (!client) return Fail(client.error());
  return runControlCall(*this, (*client)->killSwitch().SetKillSwitchAllowLAN(ctx, enabled));
}

Status App::writeKillSwitchStatus(bool json, const state::KillSwitchStatus& s) {
  BlockWriter w(stdout_);
  if (json) {
    if (Status st = writeJSON(w, s); !st) return st;
    return w.Flush();
  }
  // One block, one write.
  std::string out;
  addLine(out, "kill_switch", killSwitchStateWord(s));
  addLine(out, "guard", orNoneTrimmed(s.Guard.str()));
  if (!s.Platform.empty()) addLine(out, "platform", s.Platform);
  addLine(out, "block_mode", orNoneTrimmed(s.BlockMode.str()));
  writeKillSwitchAllowLANFields(out, s);
  if (!s.LastError.empty()) addLine(out, "last_error", s.LastError);
  (void)w.Write(out);
  (void)w.Flush();  // text output ignores write errors
  return {};
}

Status App::writeKillSwitchAllowLANStatus(bool json, const state::KillSwitchStatus& s) {
  BlockWriter w(stdout_);
  if (json) {
    if (Status st = writeJSON(w, s); !st) return st;
    return w.Flush();
  }
  std::string out;
  writeKillSwitchAllowLANFields(out, s);
  (void)w.Write(out);
  (void)w.Flush();  // text output ignores write errors
  return {};
}

Status App::runKillSwitch(const Context& ctx, const std::vector<std::string>& words) {
  if (hasHelpWord(words)) return runHelp({"kill-switch"}, invocationInteractive_);
  std::string sub = "status";
  std::vector<std::string> rest = words;
  if (!words.empty() && !(words[0].starts_with("-") && !words[0].empty())) {
    auto resolved = resolveSubcommandToken(words, "kill-switch", killSwitchSubcommandSpecs);
    if (!resolved) return Fail(usageError("%v", resolved.error()));
    sub = *resolved;
    rest.erase(rest.begin());
  }
  if (sub == "allow-lan") return runKillSwitchAllowLAN(ctx, rest);
  auto json = parseJSONOnly(rest, "kill-switch " + sub);
  if (!json) return Fail(json.error());

  Result<state::KillSwitchStatus> st;
  if (sub == "status") {
    st = killSwitchStatus(ctx);
  } else if (sub == "off") {
    st = setKillSwitch(ctx, false);
  } else if (sub == "lockdown") {
    st = setKillSwitchMode(ctx, "lockdown");
  } else if (sub == "on") {
    st = killSwitchStatus(ctx);
    if (st) {
      st = killSwitchStateWord(*st) == "lockdown" ? setKillSwitchMode(ctx, "on")
                                                  : setKillSwitch(ctx, true);
    }
  } else {
    return Fail(usageError("unknown kill-switch subcommand %q", sub));
  }
  if (!st && sub != "status") return Fail(mapError(daemonNeeded(st.error(), "kill-switch " + sub)));
  if (!st) return Fail(mapError(st.error()));
  return writeKillSwitchStatus(*json, *st);
}

Status App::runKillSwitchAllowLAN(const Context& ctx, const std::vector<std::string>& words) {
  std::string sub = "status";
  std::vector<std::string> rest = words;
  if (!words.empty() && !(words[0].starts_with("-") && !words[0].empty())) {
    auto resolved = resolveSubcommandToken(words, "kill-switch allow-lan", allowLANSubcommandSpecs);
    if (!resolved) return Fail(usageError("%v", resolved.error()));
    sub = *resolved;
    rest.erase(rest.begin());
  }
  auto json = parseJSONOnly(rest, "kill-switch allow-lan " + sub);
  if (!json) return Fail(json.error());

  Result<state::KillSwitchStatus> st;
  if (sub == "on") {
    st = setKillSwitchAllowLAN(ctx, true);
  } else if (sub == "off") {
    st = setKillSwitchAllowLAN(ctx, false);
  } else if (sub == "status") {
    st = killSwitchStatus(ctx);
  } else {
    return Fail(usageError("unknown kill-switch allow-lan subcommand %q", sub));
  }
  if (!st && sub != "status") {
    return Fail(mapError(daemonNeeded(st.error(), "kill-switch allow-lan " + sub)));
  }
  if (!st) return Fail(mapError(st.error()));
  return writeKillSwitchAllowLANStatus(*json, *st);
}

}  // namespace velto::app
