// The two machines the service steps run on, each operation the real one.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "config/config.h"
#include "daemon/internal.h"
#include "daemon/service_platforms.h"
#include "engine/firewall/guards.h"
#include "pac/service.h"
#include "platform/file/atomic_file.h"
#include "platform/machine/emulated_machine.h"
#include "platform/servicemanager/emulated.h"
#include "platform/servicemanager/systemd.h"

namespace velto::daemon {

namespace fs = std::filesystem;

namespace {

// Brings the root to one form, since the platform paths are built from it: "/srv/m//" becomes
// "/srv/m". The size test keeps a lone "/" from being stripped to nothing, and an empty path is
// taken as "/".
fs::path CleanRoot(const fs::path& root) {
  std::string s = root.lexically_normal().native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? fs::path("/") : fs::path(s);
}

// The embedded DLL belongs to the packet tunnel runtime, which this build does not carry.
std::pair<std::string, Error> NoEmbeddedWintun(std::string_view, mode_t) {
  // Both arguments are ignored and the error is always set, so nothing is written; the name is
  // returned beside the error.
  return {"bin/amd64/wintun.dll",
          errors::New("embedded wintun.dll is not available for current architecture")};
}

// The end of the service's [Service] section: its watchdog and its confinement, each key with the
// reason it has its value.
constexpr std::string_view kServiceUnitConfinement =
    "# The daemon sends WATCHDOG=1 every half of this while its control server accepts; silent\n"
    "# this long (a wedged server), it is ended and, by Restart=, started again.\n"
    "WatchdogSec=30\n"
    "# Neither the daemon nor a program it runs gains privileges from set-user-ID files or file\n"
    "# capabilities.\n"
    "NoNewPrivileges=yes\n"
    "# The whole file system is read-only to it but for the three folders below, the only places\n"
    "# it writes.\n"
    "ProtectSystem=strict\n"
    "# Its state in /var/lib/velto (settings, credentials, profiles, PAC and rule files), made\n"
    "# when missing, writable and private to root as the daemon keeps it.\n"
    "StateDirectory=velto\n"
    "# The state folder's mode.\n"
    "StateDirectoryMode=0700\n"
    "# Its log in /var/log/velto, made when missing and writable.\n"
    "LogsDirectory=velto\n"
    "# The log folder's mode: open to read, as the daemon keeps it.\n"
    "LogsDirectoryMode=0755\n"
    "# Its control socket and PID file in /run/velto, made at each start (/run is empty after a\n"
    "# boot, and a folder to write that is missing would fail the start) and writable.\n"
    "RuntimeDirectory=velto\n"
    "# The runtime folder's mode: every user must reach the socket, which has a mode of its own.\n"
    "RuntimeDirectoryMode=0755\n"
    "# Home folders are read-only, not hidden: a profile, configuration or settings file that a\n"
    "# user names is read from wherever it is, by a child process that has taken that user's\n"
    "# identity, and a user's agent socket under /run/user is reached there. There is no\n"
    "# PrivateTmp= for the same reason: a file a user names under /tmp stays visible, and /tmp is\n"
    "# already read-only to the daemon.\n"
    "ProtectHome=read-only\n"
    "# It runs as root, so this set is all it has (no ambient set is needed): CAP_NET_ADMIN for\n"
    "# the tunnel device, routes and firewall rules, CAP_NET_RAW for ICMP probes and sockets "
    "bound\n"
    "# to an interface, CAP_NET_BIND_SERVICE for proxy and PAC ports below 1024, CAP_SETUID and\n"
    "# CAP_SETGID for the child that reads a user's file as that user, CAP_DAC_OVERRIDE to reach\n"
    "# a user's agent socket in that user's private runtime folder, CAP_CHOWN to give its control\n"
    "# socket to the operator group and to take its state files over.\n"
    "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW CAP_NET_BIND_SERVICE CAP_SETUID CAP_SETGID "
    "CAP_DAC_OVERRIDE CAP_CHOWN\n"
    "# The sockets it uses: Unix (control, agents, notify), IPv4, IPv6, and netlink for routes,\n"
    "# addresses and firewall rules.\n"
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
    "# Its execution domain cannot be changed.\n"
    "LockPersonality=yes\n"
    "# It cannot take real-time scheduling.\n"
    "RestrictRealtime=yes\n"
    "# System calls of the machine's own architecture only.\n"
    "SystemCallArchitectures=native\n"
    "# The calls of an ordinary system service: the tunnel device's ioctl, netlink for routes and\n"
    "# firewall rules, and the identity change of the child that reads a user's file are all in\n"
    "# it; a call outside it fails with EPERM rather than ending the daemon.\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallErrorNumber=EPERM\n"
    "# /etc/resolv.conf stays writable (where it exists) for the tunnel's DNS on a machine\n"
    "# without systemd-resolved: it is then rewritten in place, as nothing can be renamed over\n"
    "# it in the read-only /etc.\n"
    "ReadWritePaths=-/etc/resolv.conf\n"
    "# It changes no kernel tunable (/proc/sys, /sys), loads no module (the kernel still loads\n"
    "# the tunnel's own on demand), reads no kernel log, changes no control group, clock or host\n"
    "# name.\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectClock=yes\n"
    "ProtectHostname=yes\n"
    "# It makes no namespace, no set-user-ID or set-group-ID file, and no memory both writable\n"
    "# and executable (nothing in it compiles code at run time).\n"
    "RestrictNamespaces=yes\n"
    "RestrictSUIDSGID=yes\n"
    "MemoryDenyWriteExecute=yes\n"
    "# Files it makes are its own unless it gives them a mode: the socket, logs and folders that\n"
    "# others read have theirs set explicitly.\n"
    "UMask=0077\n"
    "# Of the devices only the tunnel's (and the standard pseudo-devices).\n"
    "DevicePolicy=closed\n"
    "DeviceAllow=/dev/net/tun rw\n"
    "# Left out: PrivateDevices= would hide /dev/net/tun, PrivateNetwork= the network it\n"
    "# configures, PrivateUsers= the users it serves, ProtectProc=invisible the processes of\n"
    "# other users it looks for by their program, and PrivateTmp= a file a user names under /tmp\n"
    "# (above).\n";

// Account name for a user ID, or an empty string when there is none. getpwuid_r returns 0 with a
// null out for an unknown ID, so both tests are needed; an entry too large for the buffer also
// ends as empty. pw_name points into the local buffer, and the conversion to std::string copies it
// before that buffer is gone.
std::string UserName(uint32_t uid) {
  struct passwd pw, *out = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &out) != 0 || out == nullptr) return {};
  return pw.pw_name;
}

// A constant list for the tools that change groups, whereas systemRunner below follows the options
// or the environment.
constexpr std::string_view kAccountToolPath = "/usr/sbin:/usr/bin:/sbin:/bin";

// One error object, built on the first call and shared by the operations that systemd has no
// counterpart for, so they all fail with the same text.
const Error& notOnSystemd() {
  static const Error none = errors::New("not part of the systemd machine");
  return none;
}

}  // namespace

// ---- what both machines share ----

Status ServicePlatform::copyWindowsServiceBinary(std::string_view source, std::string_view target) {
  // The daemon:: qualifier matters here and in the wrappers below. Inside a member the plain name
  // finds the member first: with these same two arguments it would call itself without end, and
  // where *this is passed as well it would not compile.
  return daemon::copyWindowsServiceBinary(source, target);
}

std::pair<std::string, Error> ServicePlatform::WriteDLLIfChanged(std::string_view path,
                                                                 mode_t mode) {
  return NoEmbeddedWintun(path, mode);
}

Status ServicePlatform::installWindowsWintunDLL(std::string_view path) {
  // The free function receives this object, so the steps it takes can come back to the operations
  // of the same platform, including ones a derived class has replaced.
  return daemon::installWindowsWintunDLL(*this, path);
}

Status ServicePlatform::InstallACLAssets(std::string_view dir) { return pac::InstallACLAssets(dir); }

Result<std::vector<windowsProcessMatch>> ServicePlatform::windowsProcessesByPath(
    const Context& ctx, std::string_view path) {
  return daemon::windowsProcessesByPath(ctx, *this, path);
}

Status ServicePlatform::terminateWindowsProcessesByPath(const Context& ctx,
                                                        std::string_view path) {
  return daemon::terminateWindowsProcessesByPath(ctx, *this, path);
}

Status ServicePlatform::waitWindowsProcessesByPathExit(const Context& ctx, std::string_view path,
                                                       Duration timeout) {
  return daemon::waitWindowsProcessesByPathExit(ctx, *this, path, timeout);
}

Status ServicePlatform::killProcess(const platform::ProcessHandle& h) {
  return platform::KillProcess(h);
}

Result<bool> ServicePlatform::waitProcessExit(const platform::ProcessHandle& h,
                                              std::chrono::milliseconds limit) {
  return platform::WaitProcessExit(h, limit);
}

Result<std::string> ServicePlatform::currentExecutable() { return platform::CurrentExecutable(); }

// The effective user, so under sudo this is root and not the person who typed the command;
// invokingUser on the systemd machine finds that person.
uid_t ServicePlatform::installingUser() const { return geteuid(); }

// The three group operations succeed without doing anything here, so a platform that has no
// operator group need not define them. systemdServicePlatform overrides all three together with
// hasOperatorGroup.
Status ServicePlatform::ensureOperatorGroup(const Context&) { return {}; }

Status ServicePlatform::addOperatorGroupMember(const Context&, std::string_view) { return {}; }

Status ServicePlatform::removeOperatorGroup(const Context&) { return {}; }

// ---- the emulated Windows machine ----

emulatedServicePlatform::emulatedServicePlatform(fs::path root_dir, Clock& c) {
  // The backend value is what the shared steps branch on, for example in uninstall to choose the
  // command line splitter and the plan. It has to be set along with the other base fields before
  // the object is handed out.
  backend = ServiceBackend::kEmulated;
  root = CleanRoot(root_dir);
  // Only the address is kept, so the clock must outlive the platform.
  clock = &c;
  // The part after root has no leading slash on purpose: joining an absolute path would drop the
  // root and name the real machine's folder. With root "/tmp/m" this gives "/tmp/m/var/lib/velto".
  // A purge deletes the folders in this list.
  serviceDataDirs = {(root / "var/lib/velto").native()};
  supervisor = "windows";
  defaultInstallPath = (root / "opt/VeltoCLI/velto").native();
  // Bound to the cleaned root, so it must come after root is set.
  schtasks_ = platform::EmulatedSchtasks(root);
}

Result<std::unique_ptr<windowsServiceManager>> emulatedServicePlatform::windowsConnectServiceManager(
    uint32_t access) {
  return platform::ConnectEmulatedServiceManager(root, access);
}

Status emulatedServicePlatform::ensureWindowsInstallDirInMachinePath(std::string_view dir) {
  return daemon::ensureWindowsInstallDirInMachinePath(*this, dir);
}

Status emulatedServicePlatform::removeWindowsInstallDirFromMachinePath(std::string_view dir) {
  return daemon::removeWindowsInstallDirFromMachinePath(*this, dir);
}

Result<std::unique_ptr<platform::MachineEnvironmentKey>>
emulatedServicePlatform::openMachineEnvironment(uint32_t access) {
  return platform::OpenEmulatedMachineEnvironment(root, access);
}

Status emulatedServicePlatform::broadcastWindowsEnvironmentChanged() {
  return platform::BroadcastEmulatedEnvironmentChanged(root);
}

// Records the path in the emulated machine's state and deletes nothing itself. The state is
// loaded, changed and saved as a whole, so a failure on the way leaves the saved list without the
// new path. Paths are appended, which keeps the order of the calls: uninstall relies on the
// executable coming before its folder.
Status emulatedServicePlatform::scheduleWindowsPathDeleteOnReboot(std::string_view path) {
  auto m = platform::emu::LoadMachine(root);
  if (!m) return Fail(m.error());
  // A fault set up for this operation is reported before the list is touched, and the return skips
  // the save.
  if (Error e = m->TakeFault("MoveFileEx")) return Fail(e);
  m->pending_deletes.emplace_back(path);
  return platform::emu::SaveMachine(root, *m);
}

platform::SchtasksResult emulatedServicePlatform::runWindowsSchtasks(
    const Context& ctx, const std::vector<std::string>& args) {
  return schtasks_(ctx, args);
}

// This and the three operations after it hand the platform to the shared user-agent functions,
// whereas the systemd machine works on a user unit instead.
Result<std::string> emulatedServicePlatform::endUserAgentTask(const Context& ctx) {
  return daemon::endUserAgentTask(ctx, *this);
}

Status emulatedServicePlatform::InstallUserAgentTask(const Context& ctx, std::string_view binary) {
  return daemon::InstallUserAgentTask(ctx, *this, binary);
}

Status emulatedServicePlatform::StartUserAgentTask(const Context& ctx) {
  return daemon::StartUserAgentTask(ctx, *this);
}

Status emulatedServicePlatform::UninstallUserAgentTask(const Context& ctx) {
  return daemon::UninstallUserAgentTask(ctx, *this);
}

// The caller owns the platform but not the clock, which is held by address and must live at least
// as long.
std::unique_ptr<ServicePlatform> NewEmulatedServicePlatform(fs::path root, Clock& clock) {
  return std::make_unique<emulatedServicePlatform>(std::move(root), clock);
}

// ---- systemd ----

namespace {

// Picks the folders in which system tools are looked up: the search path from the options when one
// is given, else PATH, else "/usr/bin:/bin" when PATH is not set. The choice is made once, while
// the platform is constructed, so a later change of PATH does not reach the runner.
platform::ToolRunner systemRunner(const SystemdPlatformOptions& opts) {
  std::string search = opts.search_path;
  if (search.empty()) {
    const char* env = getenv("PATH");
    search = env != nullptr ? env : "/usr/bin:/bin";
  }
  return platform::SystemToolRunner(search);
}

}  // namespace

systemdServicePlatform::systemdServicePlatform(fs::path root_dir, Clock& c,
                                               SystemdPlatformOptions opts) {
  // Fills the base fields first and then the three option sets that the operations below pass on.
  // The option sets copy root, so it must be cleaned before they are built.
  backend = ServiceBackend::kSystemd;
  root = CleanRoot(root_dir);
  clock = &c;
  // Two folders here, state and log, where the emulated machine has one. A purge removes both and
  // its plan lists one line for each.
  serviceDataDirs = {(root / "var/lib/velto").native(), (root / "var/log/velto").native()};
  supervisor = "systemd";
  defaultInstallPath = (root / "opt/VeltoCLI/velto").native();
  // One runner serves both the system service and the user agent, so a search path given in the
  // options applies to both. The group tools get a separate runner further down.
  platform::ToolRunner runner = systemRunner(opts);
  // The members are given by position, so their order must match the struct. The root check is a
  // function, evaluated when it is called and not while the platform is being constructed. The
  // confinement text is copied into a string that the options own.
  sd_ = platform::SystemdOptions{root, runner, [] { return geteuid() == 0; },
                                 std::string(kServiceUnitConfinement)};
  // Where the service's kill-switch guard persists its batch (its state folder), for the
  // restore unit that loads it at boot.
  sd_.kill_switch_batch = "/var/lib/velto/" + std::string(firewall::kKillSwitchBatchFile);
  // Stop and restart as the control socket: for its operator group only.
  sd_.operator_group = std::string(config::kServiceOperatorGroup);
  // The account tools from the system's own folders, never from the caller's PATH.
  groups_ = platform::OperatorGroupOptions{
      root, platform::SystemToolRunner(std::string(kAccountToolPath))};
  // UserName is passed as a function, so an account is looked up when the agent code asks for it
  // and not here.
  agent_ = platform::SystemdAgentOptions{root, runner, UserName};
}

// Serves the same manager interface as the emulated machine, so that the install and uninstall
// steps need not know which one they talk to; the requested access goes along unchanged.
Result<std::unique_ptr<windowsServiceManager>> systemdServicePlatform::windowsConnectServiceManager(
    uint32_t access) {
  return platform::ConnectSystemdServiceManager(sd_, access);
}

// There is no machine-wide PATH variable to edit here, so the folder is made reachable by a link
// to the binary in it. The target is the folder joined with binaryName, and removal must build the
// same path.
Status systemdServicePlatform::ensureWindowsInstallDirInMachinePath(std::string_view dir) {
  return platform::EnsurePathLink(root, fs::path(dir) / binaryName);
}

// The target is passed, and not just the folder, because the link is to go only while it points at
// this binary, as the uninstall plan states; a link to another program has to stay.
Status systemdServicePlatform::removeWindowsInstallDirFromMachinePath(std::string_view dir) {
  return platform::RemovePathLink(root, fs::path(dir) / binaryName);
}

// Fails without looking at the access asked for. The environment key belongs to the Windows
// machine; on this one the link made above takes its place.
Result<std::unique_ptr<platform::MachineEnvironmentKey>>
systemdServicePlatform::openMachineEnvironment(uint32_t) {
  return Fail(notOnSystemd());
}

Status systemdServicePlatform::broadcastWindowsEnvironmentChanged() {
  return Fail(notOnSystemd());
}

// Uninstall does not get here on this machine: ExecutableInside returns nothing for systemd, so
// the install folder is removed at once and no path is left to schedule.
Status systemdServicePlatform::scheduleWindowsPathDeleteOnReboot(std::string_view) {
  return Fail(notOnSystemd());
}

// The return type is not a Result, so the failure travels in the second member, beside an empty
// first one.
platform::SchtasksResult systemdServicePlatform::runWindowsSchtasks(
    const Context&, const std::vector<std::string>&) {
  return platform::SchtasksResult{{}, notOnSystemd()};
}

// The text in the result exists for the signature shared with the Windows task; a successful stop
// has none to report, so it is an empty string.
Result<std::string> systemdServicePlatform::endUserAgentTask(const Context& ctx) {
  if (auto st = platform::SystemdUserAgentVerb(ctx, agent_, "stop"); !st) return Fail(st.error());
  return std::string();
}

Status systemdServicePlatform::InstallUserAgentTask(const Context& ctx, std::string_view binary) {
  // The binary path is resolved first, and a failure returns before a unit is installed.
  auto b = windowsServiceBinaryPath(*this, binary);
  if (!b) return Fail(b.error());
  // The command is built from separate words, so a space in the binary path stays inside its word
  // until JoinExecStart forms the line. The words make the agent run in the background with
  // "linux-user" as its supervisor value.
  return platform::InstallSystemdUserAgent(
      ctx, agent_,
      platform::JoinExecStart(
          {*b, "run", "--user-agent", "--background", "--supervisor", "linux-user"}));
}

Status systemdServicePlatform::StartUserAgentTask(const Context& ctx) {
  return platform::SystemdUserAgentVerb(ctx, agent_, "start");
}

Status systemdServicePlatform::UninstallUserAgentTask(const Context& ctx) {
  return platform::UninstallSystemdUserAgent(ctx, agent_);
}

// The three group operations use the same configured name, which is also the one given to the
// service unit in the constructor. Ensure, add and remove must agree on it, or a purge would leave
// the group behind.
Status systemdServicePlatform::ensureOperatorGroup(const Context& ctx) {
  return platform::EnsureOperatorGroup(ctx, groups_, std::string(config::kServiceOperatorGroup));
}

Status systemdServicePlatform::addOperatorGroupMember(const Context& ctx, std::string_view user) {
  return platform::AddOperatorGroupMember(ctx, groups_, std::string(config::kServiceOperatorGroup),
                                          user);
}

Status systemdServicePlatform::removeOperatorGroup(const Context& ctx) {
  return platform::RemoveOperatorGroup(ctx, groups_, std::string(config::kServiceOperatorGroup));
}

// Finds the ordinary user behind a command raised to root, from the variable that sudo or pkexec
// leaves in the environment. Returns the user ID with its account name, or nothing when neither
// variable is set or the one found cannot be used.
std::optional<std::pair<uid_t, std::string>> systemdServicePlatform::invokingUser() const {
  for (const char* var : {"SUDO_UID", "PKEXEC_UID"}) {
    const char* v = getenv(var);
    // Only an unset or empty variable passes on to the next one. A value that is present but
    // unusable ends the search, so a bad SUDO_UID is not replaced by PKEXEC_UID.
    if (v == nullptr || *v == '\0') continue;
    char* end = nullptr;
    // strtoul reports overflow only by setting errno and does not clear it on success, so an old
    // value would look like a failure.
    errno = 0;
    unsigned long uid = std::strtoul(v, &end, 10);
    // "1000" is accepted; "1000x" stops at the x and is refused. Zero is root itself and so names
    // no invoking user. The highest ID accepted is 4294967294, because 4294967295 is (uid_t)-1,
    // which system calls read as no ID; the bound also keeps the cast below from cutting a larger
    // number down to another user's ID.
    if (errno != 0 || *end != '\0' || uid == 0 || uid > 0xfffffffeUL) return std::nullopt;
    // The name is looked up with the platform's root, unlike UserName, which asks the running
    // system. An ID without an account there gives no user.
    std::optional<std::string> name = platform::AccountNameUnder(root, static_cast<uid_t>(uid));
    if (!name) return std::nullopt;
    return std::pair{static_cast<uid_t>(uid), std::move(*name)};
  }
  return std::nullopt;
}

// The options are optional in the constructor but required here. As with the emulated machine, the
// clock is borrowed and must outlive the result.
std::unique_ptr<ServicePlatform> NewSystemdServicePlatform(fs::path root, Clock& clock,
                                                           SystemdPlatformOptions opts) {
  return std::make_unique<systemdServicePlatform>(std::move(root), clock, std::move(opts));
}

}  // namespace velto::daemon
