// The "proxy" command: the local proxy's listeners and URLs, the shell lines that point other
// programs at it, its listen address, the automatic system-proxy and proxy-LAN preferences, and
// the repair of the current user's system proxy.
#include "app/app.h"
#include "app/control_call.h"
#include "app/flags.h"
#include "base/unicode.h"

namespace velto::app {

namespace {

// A resolver error of `kind` for a word the table does not hold.
bool isUnknownWordOf(const Error& err, std::string_view kind) {
  const auto* unknown = errors::As<unknownCommandTokenError>(err);
  return unknown != nullptr && unknown->Kind == kind;
}

bool isOptionWord(std::string_view w) { return !w.empty() && w.front() == '-'; }

// The option words to a parser named `name` with "--json" (and "--force" when given); the
// positional words, then those the parser leaves over.
struct parsedWords {
  bool json = false;
  bool force = false;
  std::vector<std::string> positional;
};
Result<parsedWords> parseMixedJSON(const std::vector<std::string>& words, std::string_view name,
                                   bool with_force) {
  parsedWords out;
  mixedWords split = splitMixedWords(words);
  FlagSet fs;
  fs.Bool("json", &out.json);
  if (with_force) fs.Bool("force", &out.force);
  if (Status st = fs.Parse(split.options); !st) {
    return Fail(usageError("%s: %v", name, st.error()));
  }
  out.positional = std::move(split.positional);
  out.positional.insert(out.positional.end(), fs.Args().begin(), fs.Args().end());
  return out;
}

void writeListenerLines(Writer& w, const std::vector<state::Listener>& listeners) {
  std::string out;
  for (const state::Listener& l : listeners) out += l.Scheme + "://" + l.Address + "\n";
  (void)w.Write(out);
}

}  // namespace

Result<std::string> resolveOnOffArgument(std::string_view kind, std::string_view message,
                                         std::string_view word) {
  auto r = resolveCommandToken(kind, word, onOffSpecs);
  if (r) return r;
  if (isUnknownWordOf(r.error(), kind)) return Fail(usageError("%s", message));
  return Fail(usageError("%v", r.error()));
}

Result<std::string> resolveSystemProxyToggleArgument(std::string_view word) {
  auto r = resolveCommandToken("system_proxy value", word, onOffLockSpecs);
  if (r) return r;
  if (isUnknownWordOf(r.error(), "system_proxy value")) {
    return Fail(usageError("proxy system-proxy expects on, off, or lock"));
  }
  return Fail(usageError("%v", r.error()));
}

Result<std::string> resolveProxyEnvShellArgument(std::string_view word) {
  auto r = resolveCommandToken("proxy env shell", word, proxyEnvShellSpecs);
  if (!r) return Fail(usageError("%v", r.error()));
  if (r->empty()) return std::string("zsh");
  return r;
}

Result<state::ModeState> App::setSystemProxyPreference(const std::vector<std::string>& words) {
  if (words.size() > 1) {
    return Fail(usageError("proxy system-proxy accepts at most one on|off|lock argument"));
  }
  if (words.empty()) return shownMode();
  auto value = resolveSystemProxyToggleArgument(words[0]);
  if (!value) return Fail(value.error());
  const std::string v = *value;
  Result<state::ModeState> reply = callDaemon(*this, [&](control::client::Client& c) {
    return c.modes().SetSystemProxyPreference(Context::Background(), v);
  });
  if (reply || !shouldFallbackLocally(reply.error())) return reply;
  if (auto loaded = store_->Load(); !loaded) return Fail(loaded.error());
  // The PAC is rewritten when the proxy's system proxy comes on, judged on the state as read
  // under the store's locks.
  Result<state::PersistentState> saved = updateStateWithPAC(
      [&](state::PersistentState& st) -> Status {
        st.Mode.SystemProxy = v;
        return {};
      },
      [&](const state::PersistentState& st) { return st.Mode.Transport == "proxy" && v == "on"; });
  if (!saved) return Fail(saved.error());
  return saved->Mode;
}

Result<state::ModeState> App::setProxyLANPreference(const std::vector<std::string>& words) {
  if (words.size() > 1) {
    return Fail(usageError("proxy proxy-lan accepts at most one on|off argument"));
  }
  if (words.empty()) return shownMode();
  auto value =
      resolveOnOffArgument("proxy_lan value", "proxy proxy-lan expects on or off", words[0]);
  if (!value) return Fail(value.error());
  if (*value != "on" && *value != "off") {
    return Fail(usageError("proxy proxy-lan expects on or off"));
  }
  const bool on = *value == "on";
  Result<state::ModeState> reply = callDaemon(*this, [&](control::client::Client& c) {
    return c.modes().SetProxyLANPreference(Context::Background(), on);
  });
  if (reply || !shouldFallbackLocally(reply.error())) return reply;
  return updateLocalNetworkPreference(on ? "protected" : "direct");
}

Status App::runProxy(const Context& ctx, const std::vector<std::string>& words) {
  if (hasHelpWord(words)) {
    std::vector<std::string> topic{"proxy"};
    if (!words.empty() && !isOptionWord(words[0])) topic.push_back(words[0]);
    return runHelp(topic, invocationInteractive_);
  }
  std::string sub = "status";
  std::vector<std::string> rest = words;
  if (!words.empty() && !isOptionWord(words[0])) {
    auto resolved = resolveSubcommandToken(words, "proxy", proxySubcommandSpecs);
    if (!resolved) return Fail(usageError("%v", resolved.error()));
    sub = *resolved;
    rest.erase(rest.begin());
  }
  BlockWriter w(stdout_);
  if (sub == "status" || sub == "url" || sub == "env") {
    auto status = currentStatus(ctx);
    if (!status) return Fail(mapError(status.error()));
    const std::vector<state::Listener>& listeners = status->ProxyListeners;
    if (sub == "url") {
      writeListenerLines(w, listeners);
      (void)w.Flush();
      return {};
    }
    bool json = false;
    std::string shell = "zsh";
    FlagSet fs;
    fs.Bool("json", &json);
    if (sub == "env") fs.String("shell", &shell);
    if (Status st = fs.Parse(rest); !st) {
      return Fail(usageError("proxy %s: %v", sub, st.error()));
    }
    if (sub == "status") {
      if (json) {
        if (Status st = writeJSON(w, listeners); !st) return st;
        return w.Flush();
      }
      writeListenerLines(w, listeners);
      (void)w.Flush();
      return {};
    }
    auto resolved_shell = resolveProxyEnvShellArgument(shell);
    if (!resolved_shell) return Fail(resolved_shell.error());
    if (json) {
      Result<proxyEnvOutput> env = proxyEnvValues(listeners);
      if (!env) return Fail(exitError(1, env.error()));
      if (Status st = writeJSON(w, *env); !st) return st;
      return w.Flush();
    }
    if (Status st = writeProxyEnv(w, *resolved_shell, listeners); !st) {
      return Fail(exitError(1, st.error()));
    }
    (void)w.Flush();
    return {};
  }
  if (sub == "listen") return runProxyListen(ctx, rest);
  if (sub == "repair") {
    auto parsed = parseMixedJSON(rest, "proxy repair", true);
    if (!parsed) return Fail(parsed.error());
    if (!parsed->positional.empty()) {
      return Fail(usageError("proxy repair does not accept positional arguments"));
    }
    auto result = repairProxy(ctx, parsed->force);
    if (!result) return Fail(mapError(result.error()));
    if (parsed->json) {
      if (Status st = writeJSON(w, *result); !st) return st;
      return w.Flush();
    }
    writeProxyRepairText(w, *result);
    (void)w.Flush();
    return {};
  }
  if (sub == "proxy-lan" || sub == "system-proxy") {
    auto parsed = parseMixedJSON(rest, "proxy " + sub, false);
    if (!parsed) return Fail(parsed.error());
    Result<state::ModeState> mode = sub == "proxy-lan"
                                        ? setProxyLANPreference(parsed->positional)
                                        : setSystemProxyPreference(parsed->positional);
    if (!mode) return Fail(mapError(mode.error()));
    if (!parsed->positional.empty()) systemProxyRepair(ctx);
    return writeModeResult(parsed->json, *mode);
  }
  return Fail(usageError("unknown proxy subcommand %q", sub));
}

}  // namespace velto::app
