// "connect" and "disconnect": the form of a connect is read from the words, sent to the daemon,
// and when no daemon answers (and no system service is in charge) the daemon is started and the
// request sent once more. A selector or group that names nothing in the daemon's catalog goes to
// the fuzzy candidates. A disconnect never starts a daemon: without one it reports the stopped
// status of the state file.
#include <charconv>
#include <functional>

#include "app/app.h"
#include "app/control_call.h"
#include "app/flags.h"
#include "app/fuzzy_connect.h"
#include "app/help.h"
#include "app/output_text.h"
#include "base/unicode.h"
#include "control/api/api.h"

namespace velto::app {

namespace {

using control::client::Client;

// The five options whose value is the next word, whatever it looks like.
bool takesNextWord(std::string_view w) {
  return w == "--node" || w == "--type" || w == "--group" || w == "--config" || w == "--profile";
}

// The smart-match kinds of a stored smart target that make its reconnect a group connect.
bool isSmartGroupKind(std::string_view kind) {
  return kind == "tab" || kind == "group" || kind == "subgroup" || kind == "tab-group" ||
         kind == "tab-subgroup" || kind == "nested-subgroup";
}

}  // namespace

connectWords splitConnectWords(const std::vector<std::string>& words) {
  connectWords out;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (takesNextWord(w)) {
      out.options.push_back(w);
      if (i + 1 < words.size()) out.options.push_back(words[++i]);
    } else if (w.starts_with("-")) {
      out.options.push_back(w);
    } else {
      out.selector.push_back(w);
    }
  }
  return out;
}

bool isPositiveConnectNodeSelector(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() && v > 0;
}

Result<std::string> resolveConnectTypeArgument(std::string_view text) {
  const std::string trimmed = unicode::TrimSpace(text);
  if (trimmed.empty()) return std::string("auto");
  auto parsed = control::api::ParseConnectProtocol(text);
  if (parsed) return parsed;
  auto name = resolveCommandToken("connect type", trimmed, connectConfigTypeSpecs);
  if (name) return control::api::ParseConnectProtocol(*name);
  if (errors::As<ambiguousCommandTokenError>(name.error()) != nullptr) return Fail(name.error());
  return Fail(parsed.error());
}

Status App::startDaemonForCommand(const Context& ctx) {
  if (!deps_.daemon) return Fail(errors::New("daemon is not part of this build"));
  Result<std::string> exe = execPath();
  if (!exe) return Fail(exe.error());
  auto st = deps_.daemon->start(ctx, *exe, statusCallback(), deps_.waits);
  if (!st) return Fail(st.error());
  return {};
}

namespace {

// One attempt; when no daemon answers and none is in charge, the daemon's start and one more.
template <typename Call>
Result<state::DaemonStatus> attemptStartRetry(App& app, const Context& ctx, Call&& call) {
  auto r = callDaemon(app, call);
  if (r || !app.shouldFallbackLocally(r.error())) return r;
  if (Status st = app.startDaemonForCommand(ctx); !st) return Fail(st.error());
  return callDaemon(app, call);
}

// The status after a connect or a disconnect: JSON, or the command's text.
Status writeChangeResult(std::FILE* out, bool json, const state::DaemonStatus& status,
                         const std::function<void(Writer&)>& text) {
  BlockWriter w(out);
  if (json) {
    if (Status st = writeStatusJSON(w, status); !st) return st;
  } else {
    text(w);
  }
  return w.Flush();
}

}  // namespace

Result<state::DaemonStatus> App::connectNode(const Context& ctx, const std::string& node) {
  return attemptStartRetry(*this, ctx,
                           [&](Client& c) { return c.connection().ConnectNode(ctx, node); });
}
Result<state::DaemonStatus> App::connectSelector(const Context& ctx, const std::string& selector) {
  return attemptStartRetry(
      *this, ctx, [&](Client& c) { return c.connection().ConnectSelector(ctx, selector); });
}
Result<state::DaemonStatus> App::connectGroup(const Context& ctx, const std::string& group) {
  return attemptStartRetry(*this, ctx,
                           [&](Client& c) { return c.connection().ConnectGroup(ctx, group); });
}
Result<state::DaemonStatus> App::connectProfile(const Context& ctx, const std::string& profile) {
  return attemptStartRetry(*this, ctx,
                           [&](Client& c) { return c.connection().ConnectProfile(ctx, profile); });
}
Result<state::DaemonStatus> App::connectConfig(const Context& ctx, const std::string& path,
                                               const std::string& type) {
  auto abs = resolveLocalFilePath("config path", path);
  if (!abs) return Fail(abs.error());
  return attemptStartRetry(
      *this, ctx, [&](Client& c) { return c.connection().ConnectConfig(ctx, *abs, type); });
}

Result<state::DaemonStatus> App::connectDefault(const Context& ctx) {
  auto defaultConnect = [&](Client& c) { return c.connection().ConnectDefault(ctx); };
  auto r = callDaemon(*this, defaultConnect);
  if (r) return r;
  auto startAndRetry = [&]() -> Result<state::DaemonStatus> {
    if (Status st = startDaemonForCommand(ctx); !st) return Fail(st.error());
    return callDaemon(*this, defaultConnect);
  };
  if (shouldFallbackLocally(r.error())) {
    auto st = store_->Load();
    if (!st) return Fail(st.error());
    const state::LastConnectTarget t = st->EffectiveReconnectTarget();
    const std::string& kind = t.Kind.str();
    if (kind.empty()) return connectGroup(ctx, "");
    if (kind == "node") return connectNode(ctx, t.Value);
    if (kind == "smart") {
      if (t.Match && isSmartGroupKind(t.Match->Kind.str())) return connectGroup(ctx, t.Value);
      return connectSelector(ctx, t.Value);
    }
    if (kind == "config") return connectConfig(ctx, t.Value, "auto");
    return startAndRetry();  // "profile": the daemon resolves the stored profile itself
  }
  // The system service is in charge and does not answer: start it. A daemon of this user that
  // holds the socket but does not respond is not started again beside itself.
  if (errors::Is(r.error(), ErrDaemonUnavailable) && usesAuthoritativeDaemonState()) {
    return startAndRetry();
  }
  return r;
}

bool App::connectReconnectHistory(const Context& ctx, Status* load_error) {
  if (usesAuthoritativeDaemonState()) {
    auto st = currentStatus(ctx);
    if (!st) return false;
    if (st->SelectedProfile) return true;
    if (st->SelectedNode) return true;
    return !unicode::TrimSpace(st->ReconnectSource).empty();
  }
  auto st = store_->Load();
  if (!st) {
    *load_error = Fail(st.error());
    return false;
  }
  return st->HasReconnectHistory();
}

Status App::runConnect(const Context& ctx, const std::vector<std::string>& words) {
  if (hasHelpWord(words)) return runHelp({"connect"}, invocationInteractive_);
  const connectWords split = splitConnectWords(words);
  std::string config, profile, node, group, type = "auto";
  bool json = false;
  FlagSet fs;
  fs.String("config", &config);
  fs.String("profile", &profile);
  fs.String("node", &node);
  fs.String("group", &group);
  fs.String("type", &type);
  fs.Bool("json", &json);
  if (Status st = fs.Parse(split.options); !st) {
    return Fail(usageError("connect: %v", st.error()));
  }
  const std::string selector = unicode::TrimSpace(text::joinWords(split.selector, " "));
  const bool hasConfig = !unicode::TrimSpace(config).empty();
  const bool hasProfile = !unicode::TrimSpace(profile).empty();
  const bool hasNode = !unicode::TrimSpace(node).empty();
  const std::string trimmedGroup = unicode::TrimSpace(group);
  const bool hasGroup = !trimmedGroup.empty();
  const bool hasSelector = !selector.empty();

  const std::string usage = commandUsage("connect", invocationInteractive_);
  if (hasGroup && hasSelector) {
    return Fail(usageError("%s\nselector argument and --group cannot be used together", usage));
  }
  if ((hasGroup || hasSelector) && (hasConfig || hasProfile || hasNode)) {
    return Fail(usageError(
        "%s\nselector argument/--group cannot be combined with --config, --profile, or --node",
        usage));
  }
  const int targeted =
      int(hasConfig) + int(hasProfile) + int(hasNode) + int(hasGroup || hasSelector);
  const bool isDefault = targeted == 0;
  if (!isDefault && targeted != 1) {
    return Fail(usageError(
        "%s\nexactly one of default connect, --group, --config, --profile, or --node is required",
        usage));
  }
  auto resolvedType = resolveConnectTypeArgument(type);
  if (!resolvedType) return Fail(usageError("%v", resolvedType.error()));
  bool reconnect = false;
  if (isDefault) {
    Status load;
    reconnect = connectReconnectHistory(ctx, &load);
    if (!load) return Fail(mapError(load.error()));
  }
  if (*resolvedType != "auto" && !hasConfig) {
    return Fail(usageError("%s\n--type may only be used with --config", usage));
  }

  Result<state::DaemonStatus> r;
  if (isDefault) {
    r = connectDefault(ctx);
  } else if (hasGroup) {
    r = connectGroup(ctx, trimmedGroup);
    if (!r && errors::Is(r.error(), ErrNotFound)) {
      r = connectFuzzyFallback(ctx, trimmedGroup, json, r.error(), /*group_mode=*/true);
    }
  } else if (hasSelector) {
    r = connectSelector(ctx, selector);
    if (!r && errors::Is(r.error(), ErrNotFound) && !isPositiveConnectNodeSelector(selector)) {
      r = connectFuzzyFallback(ctx, selector, json, r.error(), /*group_mode=*/false);
    }
  } else if (hasNode) {
    r = connectNode(ctx, node);
  } else if (hasProfile) {
    r = connectProfile(ctx, profile);
  } else {
    r = connectConfig(ctx, config, *resolvedType);
  }
  if (!r) return Fail(mapError(r.error()));

  systemProxyRepair(ctx);
  return writeChangeResult(
      stdout_, json, *r, [&](Writer& w) { writeConnectResultText(w, isDefault && reconnect, *r); });
}

Status App::runDisconnect(const Context& ctx, const std::vector<std::string>& words) {
  if (hasHelpWord(words)) return runHelp({"disconnect"}, invocationInteractive_);
  bool json = false;
  FlagSet fs;
  fs.Bool("json", &json);
  // The words after the first that is not an option are ignored.
  if (Status st = fs.Parse(words); !st) return Fail(usageError("disconnect: %v", st.error()));
  auto r = daemonFirst(
      *this, [&](Client& c) { return c.connection().Disconnect(ctx); },
      [&]() -> Result<state::DaemonStatus> {
        auto st = store_->Load();
        if (!st) return Fail(st.error());
        return stoppedStatus(*st);
      });
  if (!r) return Fail(mapError(r.error()));
  systemProxyRepair(ctx);
  return writeChangeResult(stdout_, json, *r, [&](Writer& w) { writeDisconnectResultText(w, *r); });
}

}  // namespace velto::app
