// The command line's application object: one App per process, built by New from the standard
// streams, the version, the executable's path and its Deps (what it reaches beyond this library,
// built by the process entry); run resolves the first word against the root
// command table and calls exactly one handler, every one of them a method of App. Handlers
// return ExitError values so that the entry can turn them into exit codes:
//   0 success, 1 failure, 2 usage error, 3 control version mismatch, 4 authentication error.
//
//   auto app = app::New(version, exe, stdin, stdout, is_tty, stderr, std::move(deps));
//   Status st = (*app)->run(Context::Background(), words, /*interactive=*/false);
//
// Threads: the command line runs on the program's main thread and takes no locks.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiutil/backend_env.h"
#include "app/commands.h"
#include "app/help.h"
#include "app/output.h"
#include "app/selector_match.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/loop_clock.h"
#include "config/config.h"
#include "daemon/lifecycle.h"
#include "daemon/service.h"
#include "desktopimport/desktopimport.h"
#include "state/catalog_record.h"
#include "state/daemon_status.h"
#include "state/persistent_state.h"
#include "state/results.h"
#include "state/store.h"
#include "state/trace.h"

namespace velto::control::client {
class Client;
}  // namespace velto::control::client
namespace velto::control::api {
struct SplitDNSMutationResult;
}  // namespace velto::control::api
namespace velto::sysproxy {
class proxyRepairPlatform;
}  // namespace velto::sysproxy

namespace velto::app {

class lineReader;

// The error that carries a process exit code; its text is Err's, or empty.
struct ExitError {
  int Code = 1;
  velto::Error Err;

  std::string Error() const { return Err ? Err.Message() : std::string(); }
};

// An ExitError with code 2 and the formatted error.
template <typename... Args>
velto::Error usageError(std::string_view format, const Args&... args) {
  return velto::Error::Typed(ExitError{2, errors::Errorf(format, args...)});
}
// An ExitError with the given code around err.
velto::Error exitError(int code, velto::Error err);

// Value words of the proxy and config commands, each a usage error when it does not resolve: the
// on/off word (`message` for a word of neither), the system-proxy word ("lock-on" is "lock") and
// the shell of "proxy env" ("zsh" for a blank word).
Result<std::string> resolveOnOffArgument(std::string_view kind, std::string_view message,
                                         std::string_view word);
Result<std::string> resolveSystemProxyToggleArgument(std::string_view word);
Result<std::string> resolveProxyEnvShellArgument(std::string_view word);

// The process's exit code for run's error, and the text to print: the ExitError's own text
// (not that of errors wrapping it from outside), else the error's text with code 1.
std::pair<int, std::string> exitStatus(const velto::Error& err);

// Whether the file is open, its status can be read and it is a character device.
bool isTerminal(std::FILE* f);
// The console width of standard output, 0 when it is no console.
int terminalWidth();

// Asks the daemon for its status; an error means no daemon answers.
using DaemonProbe = daemon::DaemonProbe;
using ShutdownRequest = daemon::ShutdownRequest;

class App;
class UserAgentParts;

// The service command's six operations on one service platform.
struct serviceOperations {
  std::function<daemon::ServiceOperationOutcome(const Context&, std::string_view source,
                                                std::string_view binary, bool dry_run)>
      install;
  std::function<daemon::ServiceOperationOutcome(const Context&, bool purge, bool dry_run,
                                                std::string_view expected_binary,
                                                bool expected_unverified)>
      uninstall;
  // The status text, and an error that may follow it.
  std::function<std::pair<std::string, Error>(const Context&)> status;
  std::function<Status(const Context&)> start, stop, restart;
};
// The six bound to the daemon library's operations over p.
serviceOperations ServiceOperationsOn(std::shared_ptr<daemon::ServicePlatform> p);

// The daemon as the command line runs, starts, restarts and stops it. The machine's is
// machineDaemonLifecycle over its installed service; the process entry adds the foreground
// daemon; none in Deps is a build without the daemon.
class daemonLifecycle {
 public:
  virtual ~daemonLifecycle() = default;
  // The foreground daemon: runs until the context ends. None in this build by default.
  virtual Status run(const Context& ctx, std::string_view version, std::string_view lifecycle,
                     state::Store& store);
  virtual Result<state::DaemonStatus> start(const Context& ctx, std::string_view exec_path,
                                            const DaemonProbe& probe,
                                            const daemon::LifecycleWaits& waits) = 0;
  virtual Result<state::DaemonStatus> restart(const Context& ctx, std::string_view exec_path,
                                              bool through_service, const ShutdownRequest& shutdown,
                                              const DaemonProbe& probe,
                                              const daemon::LifecycleWaits& waits) = 0;
  virtual Status stop(const Context& ctx, bool through_service, const ShutdownRequest& shutdown,
                      const DaemonProbe& probe, const daemon::LifecycleWaits& waits) = 0;
  // Whether an installed system service owns the daemon (and its state) on this machine.
  virtual bool usesSystemService() = 0;
};

// The daemon library's start, restart and stop over one installed service.
class machineDaemonLifecycle : public daemonLifecycle {
 public:
  explicit machineDaemonLifecycle(daemon::InstalledService service)
      : service_(std::move(service)) {}
  Result<state::DaemonStatus> start(const Context& ctx, std::string_view exec_path,
                                    const DaemonProbe& probe,
                                    const daemon::LifecycleWaits& waits) override;
  Result<state::DaemonStatus> restart(const Context& ctx, std::string_view exec_path,
                                      bool through_service, const ShutdownRequest& shutdown,
                                      const DaemonProbe& probe,
                                      const daemon::LifecycleWaits& waits) override;
  Status stop(const Context& ctx, bool through_service, const ShutdownRequest& shutdown,
              const DaemonProbe& probe, const daemon::LifecycleWaits& waits) override;
  bool usesSystemService() override;

 private:
  const daemon::InstalledService service_;
};

// The steps of the App a test replaces and what it reaches of the machine beyond the daemon; the
// methods' own bodies are the production ones (app_seams.cpp). The process entry overrides
// executablePath; a test derives from it (tests/app/scripted_deps.h).
class appSeams {
 public:
  virtual ~appSeams() = default;
  // The status the daemon answers (App::tryDaemonStatus).
  virtual Result<state::DaemonStatus> probeDaemon(const Context& ctx, App& app);
  // The daemon's restart request over the control client.
  virtual Status requestRestart(const Context& ctx, App& app);
  // The arrow-key chooser for an ambiguous word (App::promptCommandSelection).
  virtual Result<std::string> chooseCommand(App& app, std::string_view kind, std::string_view token,
                                            const std::vector<std::string>& candidates);
  // The best-effort repair of the current user's system proxy that the commands changing the
  // connection or the mode call (App::repairWindowsSystemProxyBestEffort).
  virtual void systemProxyRepair(App& app, const Context& ctx);
  // The repair command's work (App::repair).
  virtual Result<repairResult> repair(App& app, const Context& ctx, bool force);
  // The release check in this process (no daemon answers and none is authoritative):
  // update::CheckWithOptions over the App's backend environment, which asks the release service
  // for the client's platform with the store's base URLs, keeps the answering one and stores the
  // result.
  virtual Result<state::UpdateStatus> checkUpdateLocally(const Context& ctx, App& app,
                                                         state::Store& store,
                                                         std::string_view version);
  // Windows: whether this process may act as the user's system-proxy agent (an interactive
  // user, not a service account). Linux has no such check: the agent start refuses.
  virtual Status validateWindowsUserAgentToken();
  // The backend environment of the local login, logout and catalog refresh, built on the first
  // backend call: apiutil::ServiceBackendEnv over the clock (the system's resolver, routes and
  // trust store).
  virtual apiutil::BackendEnv backendEnv(Clock& clock);
  // The service command's operations: on the systemd unit of this machine (root "/").
  virtual serviceOperations serviceOps(Clock& clock);
  // Where this program's file is, asked for only when a command needs it (a daemon start, a
  // service install) and when New was given no path: most commands never do, and the lookup
  // costs a read of /proc at every start. Empty by default (no path).
  virtual Result<std::string> executablePath();
};

// What the command line reaches beyond its own library: the daemon's own commands, the system
// service and the user agent. The process entry builds one from the real ones; a test builds
// its own from doubles. No daemon or user agent is a command this build lacks.
struct Deps {
  // The clock of the lifecycle's waits and of the control clients.
  Clock& clock;
  daemon::LifecycleWaits waits{.clock = clock};
  // When set, the clock of the control clients instead: their calls run on its loop, so that a
  // call's deadline is served by the thread that waits for the reply (the process entry sets it
  // over the real clock; tests leave it empty and drive `clock`).
  std::shared_ptr<LoopClock> callLoop;

  // The daemon's lifecycle; none: a build without the daemon.
  std::shared_ptr<daemonLifecycle> daemon;
  // What "run --user-agent" runs and how its background form logs and detaches
  // (app/user_agent.h); none: UserAgentParts' own, a build without the agent.
  std::shared_ptr<UserAgentParts> userAgent;
  // The App's replaceable steps and its reach into the machine; never null.
  std::shared_ptr<appSeams> seams = std::make_shared<appSeams>();

  // The operating system the platform branches test ("windows", "linux"); a test runs another
  // platform's branch by putting its word here.
  std::string platform{kPlatformName};
  // The current user's system-proxy settings and the agent's writer lock, for the local repair;
  // none: the local repair fails as not implemented.
  std::shared_ptr<const sysproxy::proxyRepairPlatform> proxyRepairPlatform;
};

// One step of the current user's proxy repair: the daemon's answer or the local repair.
using proxyRepairOp = std::function<Result<state::ProxyRepairResult>(const Context&)>;
// The start of the user's agent.
using agentStartOp = std::function<Status(const Context&)>;

// The repair's decision over its three steps (start and local may be empty), for the platform
// word; the agent wait runs on clock.
Result<state::ProxyRepairResult> repairProxyWithOps(const Context& ctx, Clock& clock,
                                                    std::string_view platform,
                                                    const proxyRepairOp& daemon_repair,
                                                    const agentStartOp& agent_start,
                                                    const proxyRepairOp& local_repair);
// Asks the daemon again, at once and then every 250 ms for 3 s, until it answers anything but
// the agent-not-running noop: (answer, true), else (empty, false).
std::pair<state::ProxyRepairResult, bool> waitForProxyRepairAgentRetry(
    const Context& ctx, Clock& clock, const proxyRepairOp& daemon_repair);

// Makes deps' daemon the machine's lifecycle over `service` (daemon::Start, Restart and Stop;
// whether the system service owns the daemon is its `installed`).
void BindDaemonLifecycle(Deps& deps, daemon::InstalledService service);

class App {
  friend class appSeams;

 public:
  App(std::string version, config::Paths paths, std::FILE* in, std::FILE* out, bool is_tty,
      std::FILE* err, std::string exec_path, Deps deps);

  // The words are the process arguments after the program path, or one interactive line's.
  Status run(const Context& ctx, const std::vector<std::string>& words, bool interactive);

  velto::Error mapError(const velto::Error& err) const;
  // The text of a command's error for the user who typed it: the backend address they set
  // themselves (`velto config api-url`) as they wrote it where the daemon's text carries its
  // log-safe token ("host#..."); every other address stays redacted.
  std::string errorTextForUser(const velto::Error& err);
  // The control client for this App's paths: the service's socket first when the paths are the
  // current user's defaults. The error is always none.
  Result<std::shared_ptr<control::client::Client>> controlClient();
  bool usesAuthoritativeDaemonState() const;
  bool shouldFallbackLocally(const velto::Error& err) const;
  state::DaemonStatus stoppedStatus(const state::PersistentState& st) const;

  Result<std::string> resolveRootCommandToken(const std::vector<std::string>& words);
  Result<std::string> canonicalHelpTopic(const std::vector<std::string>& words);

  // The current user's system proxy (proxy_repair.cpp).
  Result<state::ProxyRepairResult> repairProxy(const Context& ctx, bool force);
  Status startCurrentUserAgentForRepair(const Context& ctx);
  // Through the seams (appSeams::systemProxyRepair).
  void systemProxyRepair(const Context& ctx);

  std::pair<bool, bool> restartModeForRunningDaemon(const Context& ctx,
                                                    const state::DaemonStatus& st);

  // Connect (connect_command.cpp, fuzzy_connect.cpp): each targeted connect makes one attempt,
  // and when no daemon answers and no system service is in charge starts the daemon and tries
  // once more.
  Status startDaemonForCommand(const Context& ctx);
  Result<int> promptConnectCandidate(int n);

  const std::string& version() const { return version_; }
  const config::Paths& paths() const { return paths_; }
  state::Store& store() { return *store_; }
  // The loop control calls run on (Deps::callLoop), or none: each call runs on a loop of its own.
  LoopClock* callLoop() const { return deps_.callLoop.get(); }

  Status runInteractive(const Context& ctx);

  Result<std::string> readLine();
  Result<std::string> readPromptLine(std::string_view prompt);
  Result<std::string> promptUntilNonEmpty(std::string_view prompt, std::string_view empty_message,
                                          const std::function<Result<std::string>()>& read);
  Result<std::string> promptRequiredPassword(std::string_view prompt);
  Result<bool> promptBool(std::string_view prompt, bool default_answer);
  Result<std::string> promptNodeSelection(const Context& ctx);
  // The backend environment, built on first use (appSeams::backendEnv).
  const apiutil::BackendEnv& backendEnv();
  // Whether standard input and output are files of the process rather than in-memory streams.
  bool stdinIsFile() const;

 private:
  // The command handlers and the steps only this class's own files call.
  // The repair command's areas (repair_command.cpp).
  Result<repairResult> repair(const Context& ctx, bool force);
  Result<state::KillSwitchStatus> setKillSwitch(const Context& ctx, bool enabled);
  Result<state::KillSwitchStatus> setKillSwitchMode(const Context& ctx, const std::string& mode);
  Result<state::KillSwitchStatus> setKillSwitchAllowLAN(const Context& ctx, bool enabled);
  // The mode state in the state file, for the commands' local paths (local_mode_state.cpp). One
  // store update that also rebuilds and writes the current PAC file (defaults stored for empty
  // listeners); with `when`, only when it holds for the state read under the store's locks.
  Result<state::PersistentState> updateStateWithPAC(
      const std::function<Status(state::PersistentState&)>& mutate,
      const std::function<bool(const state::PersistentState&)>& when = nullptr);
  // Shows (no word) or sets the preference, daemon first (local_network_command.cpp).
  Result<state::ModeState> setLocalNetworkPreference(const std::vector<std::string>& words);
  // The proxy command's preferences and the listen save (proxy_command.cpp, proxy_listen.cpp).
  Result<state::ModeState> setSystemProxyPreference(const std::vector<std::string>& words);
  Result<state::ModeState> setProxyLANPreference(const std::vector<std::string>& words);
  Result<state::ProxyListenResult> setProxyListeners(const Context& ctx,
                                                     std::vector<state::Listener> listeners);
  // The config command's parts (config_command.cpp).
  Result<config::Paths> configPath(const Context& ctx);
  Result<state::DaemonStatus> connectNode(const Context& ctx, const std::string& node);
  Result<state::DaemonStatus> connectProfile(const Context& ctx, const std::string& profile);
  std::FILE* out() const { return stdout_; }
  std::FILE* err() const { return stderr_; }
  Clock& clock() const { return deps_.clock; }
  const std::string& platform() const { return deps_.platform; }
  // Command handlers: each takes its words and returns an ExitError or none.
  Status runUserAgent(const Context& ctx, const std::vector<std::string>& words);
  Status runDaemon(const Context& ctx, const std::vector<std::string>& words);
  Status runStatus(const Context& ctx, const std::vector<std::string>& words);
  Status runConnect(const Context& ctx, const std::vector<std::string>& words);
  Result<state::NodesResponse> refreshNodes(const Context& ctx);
  Status runServiceUninstall(const Context& ctx, serviceOperations& ops,
                             const std::vector<std::string>& rest);
  // Steps of the login (login_command.cpp): the already-signed-in answer, the prompts for what
  // the options left out.
  Status writeAlreadyLoggedIn(bool prompts, const std::string& usage,
                              const std::optional<state::UserInfo>& user,
                              const std::string& identity);
  Status offerRememberedAccount(const state::PersistentState& st, bool prompts, bool remember_given,
                                std::string& username, std::string& password, bool& remember_me);
  Status promptLoginFlags(const std::vector<std::string>& missing, std::string& username,
                          std::string& password, bool& remember_me, bool remember_given);
  // The node command's subcommands (node_command.cpp) and the catalog tabs they group by.
  Status runNodeList(const Context& ctx, const std::vector<std::string>& words);
  Status runNodeGroup(const Context& ctx, std::vector<std::string> words);
  Status runNodeSelect(const Context& ctx, const std::vector<std::string>& words);
  Status runNodeCurrent(const Context& ctx);
  Status runNodeRefresh(const Context& ctx, const std::vector<std::string>& words);
  std::vector<state::CatalogTab> nodeGroupTabs(const Context& ctx);
  // Resolution of command words (the chooser settles ambiguities on a console once it exists).
  Result<std::string> resolveCommandTokenWithPrompt(const std::vector<std::string>& words,
                                                    std::string_view kind, std::string_view token,
                                                    CommandTable table);
  Result<std::string> resolveSubcommandToken(const std::vector<std::string>& words,
                                             std::string_view command, CommandTable table);
  // The daemon's status (status_commands.cpp): the daemon's own answer, else (when no system
  // service is authoritative) the stopped status derived from the state file.
  Result<state::DaemonStatus> tryDaemonStatus(const Context& ctx);
  Result<state::DaemonStatus> currentStatus(const Context& ctx);
  void repairWindowsSystemProxyBestEffort(const Context& ctx);
  Result<std::optional<state::KillSwitchStatus>> repairKillSwitch(const Context& ctx);
  Result<std::optional<state::ControlPlaneHelperRepairResult>> repairControlPlaneHelper(
      const Context& ctx);
  Result<state::VPNRepairResult> repairVPN(const Context& ctx);
  // Doctor and trace, daemon first (doctor_trace.cpp).
  Result<state::DoctorReport> doctorReport(const Context& ctx);
  Result<state::TraceDecision> traceDecision(const Context& ctx, const std::string& target);
  // The kill switch (kill_switch.cpp).
  Result<state::KillSwitchStatus> killSwitchStatus(const Context& ctx);
  Status runKillSwitchAllowLAN(const Context& ctx, const std::vector<std::string>& words);
  Status writeKillSwitchStatus(bool json, const state::KillSwitchStatus& status);
  // A change that only the daemon makes, failed because none answers: one line saying what to
  // run (`command` is what the user typed after "velto"); any other error unchanged.
  Error daemonNeeded(const Error& err, std::string_view command) const;
  Status writeKillSwitchAllowLANStatus(bool json, const state::KillSwitchStatus& status);
  // Lifecycle decisions (daemon_command.cpp).
  bool directDaemonRunning(const Context& ctx);
  bool lifecycleUsesSystemService(const Context& ctx);
  std::pair<bool, bool> staleDaemonRestartMode(const Context& ctx);
  Result<state::DaemonStatus> waitForDaemonRestart(const Context& ctx, const DaemonProbe& probe,
                                                   const state::DaemonStatus& previous);
  // The mode a preference or mode command shows without a change: the daemon's while its state
  // is authoritative, else the state file's.
  Result<state::ModeState> shownMode();
  // The mode as JSON (writeModeJSON) or as text without a daemon status (writeModeText).
  Status writeModeResult(bool json, const state::ModeState& mode);
  // Sets "direct" or "protected"; for the transport "proxy" also a new PAC version and file.
  Result<state::ModeState> updateLocalNetworkPreference(std::string_view value);
  // Shows (no word) or changes the mode, daemon first (mode_command.cpp).
  Result<state::ModeState> applyMode(const std::vector<std::string>& words);
  Status runProxyListen(const Context& ctx, const std::vector<std::string>& words);
  Result<desktopimport::QTImportResult> importQT(const Context& ctx, const std::string& path);
  Status runConfigAPIURL(const Context& ctx, const std::vector<std::string>& words);
  Status runConfigAutoConnect(const Context& ctx, const std::vector<std::string>& words);
  Status runConfigTCPFastOpen(const Context& ctx, const std::vector<std::string>& words);
  Status runConfigLanguage(const Context& ctx, const std::vector<std::string>& words);
  Result<state::DaemonStatus> connectDefault(const Context& ctx);
  Result<state::DaemonStatus> connectSelector(const Context& ctx, const std::string& selector);
  Result<state::DaemonStatus> connectGroup(const Context& ctx, const std::string& group);
  Result<state::DaemonStatus> connectConfig(const Context& ctx, const std::string& path,
                                            const std::string& type);
  // Whether a default connect is a reconnect; a failed load of the state file is *load_error.
  bool connectReconnectHistory(const Context& ctx, Status* load_error);
  // The candidates for a text the daemon did not resolve: a chosen candidate's connect, an
  // error of their own, or not_found unchanged when there is nothing to offer.
  Result<state::DaemonStatus> connectFuzzyFallback(const Context& ctx, const std::string& text,
                                                   bool json, const Error& not_found,
                                                   bool group_mode);
  Result<std::pair<std::vector<state::CatalogTab>, std::vector<state::Node>>> fuzzyCatalogSnapshot(
      const Context& ctx);
  // Waits, without blocking, for the daemons this process started that have ended: the
  // interactive shell calls it before each prompt, so none of them stays a zombie.
  void reapStartedDaemons();
  // Help (help.cpp).
  Status runHelp(const std::vector<std::string>& words, bool interactive);
  // The update notice on standard error when one is due at a terminal (update_command.cpp);
  // never fails.
  void maybePrintCachedUpdateNotice(std::string_view command, const std::vector<std::string>& rest);
  // One release check, the daemon's first; in this process when none answers and none is
  // authoritative.
  Result<state::UpdateStatus> checkUpdate(const Context& ctx);
  // The check stored in the local state; failures are silent.
  void mirrorUpdateStatusToLocalStore(bool reset_notice, const state::UpdateStatus& status);
  bool isTTY() const { return isTTY_; }
  // The program's path: New's, else the seams' executablePath (found once), else empty.
  Result<std::string> execPath();
  // The clock of the control clients: the call loop's, else clock().
  Clock& callClock() const { return deps_.callLoop ? *deps_.callLoop : deps_.clock; }
  bool invocationInteractive() const { return invocationInteractive_; }
  Status runWatch(const Context& ctx, const std::vector<std::string>& words);
  Status runDoctor(const Context& ctx, const std::vector<std::string>& words);
  Status runRepair(const Context& ctx, const std::vector<std::string>& words);
  Status runUpdate(const Context& ctx, const std::vector<std::string>& words);
  Status runTrace(const Context& ctx, const std::vector<std::string>& words);
  Status runDiag(const Context& ctx, const std::vector<std::string>& words);
  Status runKillSwitch(const Context& ctx, const std::vector<std::string>& words);
  Status runProxy(const Context& ctx, const std::vector<std::string>& words);
  Status runLocalNetwork(const Context& ctx, const std::vector<std::string>& words);
  Status runSplit(const Context& ctx, const std::vector<std::string>& words);
  // The split command's parts (split_rules.cpp, split_dns.cpp); no local fallback.
  Status runSplitReload(const Context& ctx, const std::vector<std::string>& words);
  Status runSplitRules(const Context& ctx, const std::vector<std::string>& words);
  // An import's content: the file (relative to this process's directory) or, for "" and "-",
  // standard input to its end.
  Result<std::string> readSplitRulesImportContent(std::string_view file);
  Status runSplitDNS(const Context& ctx, const std::vector<std::string>& words);
  Status runSplitDNSFakeIP(const Context& ctx, control::client::Client& c,
                           const std::vector<std::string>& words);
  Status runSplitDNSLocal(const Context& ctx, control::client::Client& c,
                          const std::vector<std::string>& words);
  Status runSplitDNSLocalSet(const Context& ctx, control::client::Client& c,
                             const std::vector<std::string>& words);
  Status runSplitDNSLocalClear(const Context& ctx, control::client::Client& c,
                               const std::vector<std::string>& words);
  Status runSplitDNSPolicy(const Context& ctx, control::client::Client& c,
                           const std::vector<std::string>& words);
  Status runSplitDNSReset(const Context& ctx, control::client::Client& c,
                          const std::vector<std::string>& words);
  Status printSplitDNSMutation(bool json,
                               const Result<control::api::SplitDNSMutationResult>& result);
  Status runNodes(const Context& ctx, const std::vector<std::string>& words);
  Status runProfiles(const Context& ctx, const std::vector<std::string>& words);
  Status runAccount(const Context& ctx, const std::vector<std::string>& words);
  Status runLogin(const Context& ctx, const std::vector<std::string>& words);
  Status runLogout(const Context& ctx, const std::vector<std::string>& words);
  Status runDisconnect(const Context& ctx, const std::vector<std::string>& words);
  Status runLogs(const Context& ctx, const std::vector<std::string>& words);
  // The log command's parts (log_command.cpp).
  Status runLogClear(const Context& ctx, const std::vector<std::string>& words);
  Status runLogLevel(const Context& ctx, const std::vector<std::string>& words);
  std::vector<state::LogEntry> appendCurrentUserLogEntries(std::vector<state::LogEntry> entries);
  std::vector<logFileRef> logFileRefs(const Context& ctx, control::client::Client& c);
  // The user's own log emptied; its path.
  Result<std::string> clearCurrentUserLogEntries();
  // The diag command's subcommands (diag_command.cpp).
  Status runDiagRuntime(const Context& ctx, const std::vector<std::string>& words);
  Status runDiagHeapProfile(const Context& ctx, const std::vector<std::string>& words);
  Status runMode(const Context& ctx, const std::vector<std::string>& words);
  Status runConfig(const Context& ctx, const std::vector<std::string>& words);
  Status runService(const Context& ctx, const std::vector<std::string>& words);
  // The interactive shell, its line editor and the prompts (shell.cpp, prompts.cpp). Console
  // input is raw only while one of them reads; the saved mode is back on every return.
  Result<std::string> readInteractiveLine(std::string_view prompt,
                                          const std::vector<std::string>& history);
  Result<state::DaemonStatus> interactiveStartupStatus(const Context& ctx);
  void writeInteractivePromptSeparator();
  void writeInteractiveCommandOutputSeparator();
  // The shared buffered reader of standard input, made on first use.
  lineReader& lineIn();
  Result<std::string> promptCommandSelection(std::string_view kind, std::string_view token,
                                             const std::vector<std::string>& candidates);
  // The node command's operations (node_command.cpp), each the daemon's answer, else the
  // cached catalog's when the state file may stand in for the daemon.
  Result<state::NodesResponse> nodesSnapshot(const Context& ctx);
  Result<state::CatalogGroupsResponse> nodeGroupsSnapshot(const Context& ctx);
  Result<state::CatalogGroupMatch> showNodeGroup(const Context& ctx, const std::string& selector);
  Result<state::DaemonStatus> selectNode(const Context& ctx, const std::string& node);
  // The reply narrowed by the selector over the catalog tabs of nodeGroupsSnapshot (none when
  // that fails), and the match behind it.
  Result<std::pair<state::NodesResponse, selectorMatchResult>> filterNodesBySelector(
      const Context& ctx, std::string_view selector, const state::NodesResponse& reply);
  bool stdoutIsFile() const;

  Status restartRunningDaemon(const Context& ctx, const state::DaemonStatus& last);
  Status restartWith(const Context& ctx, bool through_service);
  DaemonProbe statusCallback();
  std::function<Status(const Context&)> shutdownCallback(bool tolerate_unavailable);
  void printDaemonResult(std::string_view word, const state::DaemonStatus& st);

  // A handler not built yet: its own -h/--help shows the topic, anything else fails.
  Status notImplemented(const std::vector<std::string>& words);

  // The Deps' stand-ins, else the App's own.
  Result<state::DaemonStatus> probeDaemon(const Context& ctx);
  Status requestRestart(const Context& ctx);
  bool systemServiceOwnsDaemon() const;

  std::string version_;
  config::Paths paths_;
  Deps deps_;
  std::unique_ptr<state::Store> store_;
  std::FILE* stdin_;
  std::FILE* stdout_;
  std::FILE* stderr_;
  bool isTTY_;
  std::string execPath_;
  bool invocationInteractive_ = false;
  std::string command_;  // the canonical word run dispatched on
  std::shared_ptr<lineReader> lineIn_;
  std::unique_ptr<apiutil::BackendEnv> backendEnv_;
  // The daemons that starts from this process launched, not yet waited for.
  std::shared_ptr<std::vector<pid_t>> startedDaemons_ = std::make_shared<std::vector<pid_t>>();
};

// Paths for this process (the service's in service mode), the store over a copy of them.
Result<std::unique_ptr<App>> New(std::string version, std::string exec_path, std::FILE* in,
                                 std::FILE* out, bool is_tty, std::FILE* err, Deps deps);

// Trimmed and made absolute against the working directory; the file is not opened.
Result<std::string> resolveLocalFilePath(std::string_view what, std::string_view path);

// Whether the standard output file understands VT sequences: a terminal with TERM set and not
// "dumb" (Linux terminals need no switch to turn them on).
bool enableInteractiveOutputANSI(std::FILE* out);

}  // namespace velto::app
