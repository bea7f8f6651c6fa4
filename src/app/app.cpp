/*
 * Turns a command line into a call of one command's handler, and a failure into an exit code and a
 * text for the user. New resolves the paths and builds the App; App::run resolves the first word
 * and passes the rest to the matching handler. mapError gives an error its exit code as an
 * ExitError, which exitStatus reads back and errorTextForUser makes readable. The executable path
 * and the backend environment are found on first use and then kept in the App. For a daemon that
 * is absent, stoppedStatus builds a status from the stored state alone.
 */
#include "app/app.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "app/control_call.h"
#include "base/clock.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "connectconfig/connectconfig.h"
#include "control/client/client.h"
#include "daemon/lifecycle.h"
#include "daemon/service.h"
#include "daemon/service_mode.h"
#include "netaddr/text.h"
#include "sensitive/sensitive.h"
#include "state/killswitch.h"

namespace velto::app {

// The code travels inside the error as a typed payload, so errors::As<ExitError> can find it again
// under further wrapping.
velto::Error exitError(int code, velto::Error err) {
  return velto::Error::Typed(ExitError{code, std::move(err)});
}

namespace {

// What to do about a daemon that holds its socket but does not answer: the pid is in the text
// the control client made ("daemon not responding (pid N)").
std::string notRespondingHint(const std::string& text) {
  constexpr std::string_view kMark = "daemon not responding (pid ";
  size_t at = text.find(kMark);
  if (at == std::string::npos) return {};
  at += kMark.size();
  size_t end = at;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  // The mark without digits after it gives no hint, since the command in the hint needs a pid.
  // From "(pid 412)" the text "412" is taken.
  if (end == at) return {};
  const std::string pid = text.substr(at, end - at);
  return Sprintf(
      "\nhint: the daemon (pid %s) holds its socket but does not answer; end it with `kill -KILL "
      "%s` (as root for the service's daemon), then `velto start`",
      pid, pid);
}

}  // namespace

// Success is 0 with no text, and an error without an ExitError in its chain is 1. When one is
// found, its own text is used and that of any error wrapped around it is dropped.
std::pair<int, std::string> exitStatus(const velto::Error& err) {
  if (!err) return {0, ""};
  const auto* e = errors::As<ExitError>(err);
  std::string text = e ? e->Error() : err.Message();
  if (errors::Is(e ? e->Err : err, control::client::ErrDaemonNotResponding)) {
    text += notRespondingHint(text);
  }
  return {e ? e->Code : 1, std::move(text)};
}

// Puts the user's own configured API host back where redaction hid it. Text without a "#" has
// nothing to restore, and if the store is absent or cannot be loaded the redacted text is returned
// as it is.
std::string App::errorTextForUser(const velto::Error& err) {
  std::string text = exitStatus(err).second;
  if (text.find('#') == std::string::npos || !store_) return text;
  auto loaded = store_->Load();
  if (!loaded) return text;
  const std::string own(unicode::TrimSpace(loaded->CustomAPIBaseURL));
  const size_t scheme = own.find("://");
  if (own.empty() || scheme == std::string::npos) return text;
  // The host as configured: after the scheme, before the path; the port apart.
  std::string authority = own.substr(scheme + 3);
  authority = authority.substr(0, authority.find('/'));
  Result<std::pair<std::string, std::string>> hp = netaddr::SplitHostPort(authority);
  const std::string host = hp ? hp->first : authority;
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not matched again. An empty search text would match everywhere and never finish, hence the
  // early return.
  auto replaceAll = [&text](const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  };
  // A redacted URL lost its port: the configured authority gives it back.
  const std::string url = sensitive::RedactURL(own);  // "https://host#..."
  const size_t url_host = url.find("://");
  if (url_host != std::string::npos) {
    // The form with "://" has to go first: it matches only inside URLs and brings the port back.
    // Replacing the bare form first would consume those matches and leave the URLs without their
    // port.
    replaceAll(url.substr(url_host), "://" + authority);
    replaceAll(url.substr(url_host + 3), host);
  }
  replaceAll(sensitive::RedactHost(host), host);  // "ip#..." of a dial, its port kept beside it
  return text;
}

// True only for a character device that is a terminal; a null stream, one without a descriptor, a
// pipe or a regular file gives false.
bool isTerminal(std::FILE* f) {
  if (f == nullptr) return false;
  int fd = fileno(f);
  struct stat st {};
  return fd >= 0 && isatty(fd) == 1 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

// Returns 0 for an unknown width: standard output is no terminal, or the terminal reports no
// columns. Callers must handle 0 before dividing or wrapping by it.
int terminalWidth() {
  struct winsize ws {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return 0;
  return ws.ws_col;
}

// Members are initialised in the order the class declares them, not the order written here. paths_
// copies the paths that store_'s initialiser then moves away, and store_ reads deps_.clock, so
// both must be declared before store_.
App::App(std::string version, config::Paths paths, std::FILE* in, std::FILE* out, bool is_tty,
         std::FILE* err, std::string exec_path, Deps deps)
    : version_(std::move(version)),
      paths_(paths),
      deps_(std::move(deps)),
      // Profiles are checked by the loader that will run them.
      store_(std::make_unique<state::Store>(std::move(paths), deps_.clock,
                                            connectconfig::ProfileDataValidator())),
      stdin_(in),
      stdout_(out),
      stderr_(err),
      isTTY_(is_tty),
      execPath_(std::move(exec_path)) {
  // A daemon a start launches stays this process's child until it is waited for; the shared
  // list outlives no one who writes it, and a test's own spawned hook still runs.
  auto own = std::move(deps_.waits.spawned);
  // The lambda holds the list itself and not the App, so a copy of the waits can still record a
  // pid without reaching into the App. The earlier hook may be empty, and calling an empty
  // std::function throws.
  deps_.waits.spawned = [started = startedDaemons_, own = std::move(own)](pid_t pid) {
    started->push_back(pid);
    if (own) own(pid);
  };
}

// Only a successful lookup is kept; after a failure the next call asks again.
Result<std::string> App::execPath() {
  if (execPath_.empty()) {
    Result<std::string> found = deps_.seams->executablePath();
    if (!found) return Fail(found.error());
    execPath_ = std::move(*found);
  }
  return execPath_;
}

void App::reapStartedDaemons() {
  std::erase_if(*startedDaemons_, [](pid_t pid) {
    int status = 0;
    // With WNOHANG, 0 means the child still runs, so it stays in the list. Any other result must
    // drop the pid, because the system may give a reaped pid to another process.
    return ::waitpid(pid, &status, WNOHANG) != 0;  // ended and reaped, or no longer ours
  });
}

// Held by pointer so that its address stays fixed: HTTP clients built from the environment need it
// to outlive them.
const apiutil::BackendEnv& App::backendEnv() {
  if (!backendEnv_) {
    backendEnv_ = std::make_unique<apiutil::BackendEnv>(deps_.seams->backendEnv(deps_.clock));
  }
  return *backendEnv_;
}

// Must be called before deps is handed to New, because the App keeps its own Deps from then on.
void BindDaemonLifecycle(Deps& deps, daemon::InstalledService service) {
  deps.daemon = std::make_shared<machineDaemonLifecycle>(std::move(service));
}

Status daemonLifecycle::run(const Context&, std::string_view, std::string_view, state::Store&) {
  return Fail(errors::New("daemon is not part of this build"));
}

Result<state::DaemonStatus> machineDaemonLifecycle::start(const Context& ctx, std::string_view exe,
                                                          const DaemonProbe& probe,
                                                          const daemon::LifecycleWaits& waits) {
  return daemon::Start(ctx, service_, exe, probe, waits);
}

Result<state::DaemonStatus> machineDaemonLifecycle::restart(
    const Context& ctx, std::string_view exe, bool through_service, const ShutdownRequest& shutdown,
    const DaemonProbe& probe, const daemon::LifecycleWaits& waits) {
  return daemon::Restart(ctx, service_, exe, through_service, shutdown, probe, waits);
}

Status machineDaemonLifecycle::stop(const Context& ctx, bool through_service,
                                    const ShutdownRequest& shutdown, const DaemonProbe& probe,
                                    const daemon::LifecycleWaits& waits) {
  return daemon::Stop(ctx, service_, through_service, shutdown, probe, waits);
}

bool machineDaemonLifecycle::usesSystemService() { return service_.installed(); }

Result<std::unique_ptr<App>> New(std::string version, std::string exec_path, std::FILE* in,
                                 std::FILE* out, bool is_tty, std::FILE* err, Deps deps) {
  auto paths = daemon::IsServiceMode() ? config::ResolveServicePaths() : config::ResolvePaths();
  if (!paths) return Fail(paths.error());
  return std::make_unique<App>(std::move(version), std::move(*paths), in, out, is_tty, err,
                               std::move(exec_path), std::move(deps));
}

// Runs one command line; words excludes the program name. The guard below puts the interactive
// flag back on each return, so a command run from inside an interactive session does not change
// the flag for its caller.
Status App::run(const Context& ctx, const std::vector<std::string>& words, bool interactive) {
  struct Restore {
    bool& flag;
    bool saved;
    ~Restore() { flag = saved; }
  } restore{invocationInteractive_, invocationInteractive_};
  invocationInteractive_ = interactive;

  if (words.empty()) {
    // An empty line from within an interactive session is refused too, so a session cannot start
    // another inside itself.
    if (!isTTY_ || interactive) {
      return Fail(usageError("interactive mode requires a terminal; use a subcommand instead"));
    }
    return runInteractive(ctx);
  }
  // Recognised before resolution and kept out of the root table: as aliases of "version" they
  // would make "velto -" ambiguous, where it is help's unique prefix.
  if (words[0] == "--version" || words[0] == "-V") {
    std::fprintf(stdout_, "%s\n", version_.c_str());
    return {};
  }
  auto resolved = resolveRootCommandToken(words);
  if (!resolved) return Fail(usageError("%v", resolved.error()));
  const std::string& c = *resolved;
  command_ = c;
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  // The version flags have already returned by now, so their output stays a single line.
  if (!interactive) maybePrintCachedUpdateNotice(c, rest);

  // Puts the command word back in front: "velto start x" and "velto daemon start x" both reach
  // runDaemon with "start", "x".
  auto with = [&](std::string_view first) {
    std::vector<std::string> w{std::string(first)};
    w.insert(w.end(), rest.begin(), rest.end());
    return w;
  };
  if (c == "help") return runHelp(rest, invocationInteractive_);
  if (c == "version") {
    std::fprintf(stdout_, "%s\n", version_.c_str());
    return {};
  }
  if (c == "run") {
    // The flag may stand at any position, alone or with "=value", and selects the user agent
    // instead of the daemon.
    for (const auto& w : rest) {
      if (w == "--user-agent" || std::string_view(w).starts_with("--user-agent=")) {
        return runUserAgent(ctx, rest);
      }
    }
    return runDaemon(ctx, rest);
  }
  if (c == "start" || c == "restart" || c == "stop") return runDaemon(ctx, with(c));
  if (c == "daemon") return runDaemon(ctx, rest);
  if (c == "status") return runStatus(ctx, rest);
  if (c == "watch") return runWatch(ctx, rest);
  if (c == "doctor") return runDoctor(ctx, rest);
  if (c == "repair") return runRepair(ctx, rest);
  if (c == "update") return runUpdate(ctx, rest);
  if (c == "trace") return runTrace(ctx, rest);
  if (c == "diag") return runDiag(ctx, rest);
  if (c == "kill-switch") return runKillSwitch(ctx, rest);
  if (c == "proxy") return runProxy(ctx, rest);
  if (c == "local-network") return runLocalNetwork(ctx, rest);
  if (c == "split") return runSplit(ctx, rest);
  if (c == "node") return runNodes(ctx, rest);
  if (c == "profile") return runProfiles(ctx, rest);
  if (c == "account") return runAccount(ctx, rest);
  if (c == "login") return runLogin(ctx, rest);
  if (c == "logout") return runLogout(ctx, rest);
  if (c == "connect") return runConnect(ctx, rest);
  if (c == "disconnect") return runDisconnect(ctx, rest);
  if (c == "reconnect") return Fail(exitError(1, errors::New("reconnect is not implemented yet")));
  if (c == "log") return runLogs(ctx, rest);
  if (c == "mode") return runMode(ctx, rest);
  if (c == "config") return runConfig(ctx, rest);
  if (c == "service") return runService(ctx, rest);
  // Also reached by a name the resolver accepts but no branch above handles, so a new root command
  // needs both.
  return Fail(usageError("unknown command %q", words[0]));
}

// An ExitError already in the chain wins, so a code chosen nearer the failure is kept: one with
// code 1 around ErrAuthentication stays 1 and does not become 4. Otherwise a version mismatch
// gives 3, failed authentication 4 and the rest 1; a chain holding both sentinels gives 3.
velto::Error App::mapError(const velto::Error& err) const {
  if (!err) return {};
  if (errors::As<ExitError>(err) != nullptr) {
    // The ExitError itself, not an error that wraps it from outside.
    const velto::Error* found = nullptr;
    // Walks the tree of causes with an explicit stack until it meets an error whose own payload is
    // the ExitError.
    std::vector<const velto::Error*> stack{&err};
    while (!stack.empty() && found == nullptr) {
      const velto::Error* e = stack.back();
      stack.pop_back();
      if (e->Payload() != nullptr && std::any_cast<ExitError>(e->Payload()) != nullptr) {
        found = e;
        break;
      }
      for (const auto& cause : e->Causes()) stack.push_back(&cause);
    }
    if (found != nullptr) return *found;
  }
  if (errors::Is(err, ErrControlVersionMismatch)) return exitError(3, err);
  if (errors::Is(err, ErrAuthentication)) return exitError(4, err);
  return exitError(1, err);
}

Result<std::shared_ptr<control::client::Client>> App::controlClient() {
  return std::make_shared<control::client::Client>(control::client::NewClient(paths_, callClock()));
}

// When the system service owns the daemon, its state and not this process's local state file
// counts. A process in service mode answers false without asking.
bool App::usesAuthoritativeDaemonState() const {
  if (daemon::IsServiceMode()) return false;
  return systemServiceOwnsDaemon();
}

bool App::shouldFallbackLocally(const velto::Error& err) const {
  // The state file stands in for an absent daemon only, never for one that does not respond.
  if (errors::Is(err, control::client::ErrDaemonNotResponding)) return false;
  return errors::Is(err, ErrDaemonUnavailable) && !usesAuthoritativeDaemonState();
}

// Fills the status a daemon would report, using the stored state only. It changes nothing in the
// store.
state::DaemonStatus App::stoppedStatus(const state::PersistentState& st) const {
  state::DaemonStatus s;
  s.DaemonState = "stopped";
  s.DaemonVersion = version_;
  s.DaemonLifecycle = "unmanaged";
  s.AuthState = st.AuthState;
  state::LastConnectTarget target = st.EffectiveReconnectTarget();
  s.ReconnectSource = target.Kind.str();
  s.ReconnectTarget = st.ConnectTargetDisplay(target.Kind, target.Value);
  s.ReconnectMatch = target.Match;
  if (!st.SelectedNodeID.empty()) {
    for (const auto& node : st.Catalog.Nodes) {
      // The stored selection may be an ID or a name; the first node in catalog order that matches
      // either is taken. Without a match SelectedNode keeps its default, while the group is still
      // looked up.
      if (node.ID == st.SelectedNodeID || node.Name == st.SelectedNodeID) {
        s.SelectedNode = node;
        break;
      }
    }
    s.SelectedNodeGroup = st.CatalogGroupForNodeID(st.SelectedNodeID);
  }
  if (!st.SelectedProfileID.empty()) {
    if (const auto* p = st.LookupProfileByID(st.SelectedProfileID)) s.SelectedProfile = *p;
  }
  s.Mode = st.Mode;
  s.KillSwitch = state::DefaultKillSwitchStatusForState(st.KillSwitch);
  const std::string& transport = st.Mode.Transport.str();
  // A proxy transport has no tunnel, so its tunnel state is blank instead of "idle". "wireguard"
  // gives "idle" with that kind; a transport other than the two named below leaves the kind unset.
  s.TunnelState = transport == "proxy" ? "" : "idle";
  if (transport == "veltovpn" || transport == "wireguard") s.TunnelKind = transport;
  s.CatalogLastUpdated = st.Catalog.LastUpdated;
  s.CatalogStale = st.Catalog.Stale;
  s.ProxyListeners = st.ProxyListeners;
  s.LastError = st.LastError;
  return s;
}

// Makes the path absolute from the working directory without needing the file to exist. In /srv,
// "a/../b/" becomes "/srv/b". The ".." is resolved in the text alone, so symbolic links are not
// followed, and "~" is not expanded. A blank path is ErrInvalidInput, with what naming the
// argument.
Result<std::string> resolveLocalFilePath(std::string_view what, std::string_view path) {
  std::string trimmed = unicode::TrimSpace(path);
  if (trimmed.empty()) return Fail(errors::Errorf("%w: %s is required", ErrInvalidInput, what));
  std::error_code ec;
  auto abs = std::filesystem::absolute(trimmed, ec);
  if (ec) {
    return Fail(errors::Errorf("resolve %s %q: %w", what, path, Error::FromCode(ec)));
  }
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();  // as a cleaned path has none
  return out;
}

}  // namespace velto::app
