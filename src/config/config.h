// File locations of velto and the configuration values set up once at program start.
//
// Two layouts: one per user (the command line, a foreground daemon, the per-user agent), under the
// XDG base directories, and one for the system service under /var/lib/velto, /run/velto and
// /var/log/velto. Which one a process uses is decided by its explicit service role and its
// effective user (IsServiceProcess), never by the environment, so no variable can make an ordinary
// user's process take the service's control address.
//
// Nothing is cached: every call resolves anew. The function values below are bound at start
// (replaceable in tests before any task runs) and only read afterwards.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace velto::config {

// Every file and directory velto reads or writes, passed by value. Served as JSON under the field
// names themselves.
struct Paths {
  std::string ConfigDir;
  std::string RuntimeDir;
  std::string LogDir;
  std::string StateFile;
  std::string CredentialsKeyFile;
  std::string HistoryFile;
  std::string ProfilesDir;
  std::string SocketPath;
  std::string PIDFile;
  std::string ControlAddr;  // the control socket's address

  friend bool operator==(const Paths&, const Paths&) = default;

  static constexpr auto kFields =
      std::tuple{json::Field{"ConfigDir", &Paths::ConfigDir, json::Always},
                 json::Field{"RuntimeDir", &Paths::RuntimeDir, json::Always},
                 json::Field{"LogDir", &Paths::LogDir, json::Always},
                 json::Field{"StateFile", &Paths::StateFile, json::Always},
                 json::Field{"CredentialsKeyFile", &Paths::CredentialsKeyFile, json::Always},
                 json::Field{"HistoryFile", &Paths::HistoryFile, json::Always},
                 json::Field{"ProfilesDir", &Paths::ProfilesDir, json::Always},
                 json::Field{"SocketPath", &Paths::SocketPath, json::Always},
                 json::Field{"PIDFile", &Paths::PIDFile, json::Always},
                 json::Field{"ControlAddr", &Paths::ControlAddr, json::Always}};
};

// ---- layouts ----

// The per-user layout: configuration under $XDG_CONFIG_HOME (else ~/.config) and runtime files
// and logs under $XDG_CACHE_HOME (else ~/.cache), each in "VeltoCLI". Fails with "resolve user
// config dir: %w" or "resolve runtime dir: %w" and an empty record.
Result<Paths> ResolvePaths();
// The service layout; never fails and never reads the environment.
Result<Paths> ResolveServicePaths();
// The group whose members may command the service besides root: it owns the service's socket
// (mode 0660), the service install creates it and adds the installing user, a purge removes it.
inline constexpr std::string_view kServiceOperatorGroup = "velto";
// True only for a process started in the service role that runs as root.
bool IsServiceProcess(bool service_role);
// The layout of this process: the service's when IsServiceProcess, else the user's.
Result<Paths> ResolvePathsForProcess(bool service_role);

// Creates the program's directories (and missing parents) with mode 0700, the log and runtime
// directories with LogDirMode; "mkdir %s: %w" for the first that fails. Blank entries are skipped. Existing
// directories get the same modes, set through a descriptor opened without following a link.
Status EnsurePaths(const Paths& paths);
// The log directory's mode: 0755 for the service's paths, whose log the users' programs read,
// else 0700. Storage protection gives the service's log directory the same.
mode_t LogDirMode(const Paths& paths);

// The control address of a socket path: the cleaned path itself, since a Unix socket is
// addressed by its path. The service's socket path gives the service's address.
std::string controlAddress(std::string_view socket_path);
// The per-user cache directory that holds the runtime files.
Result<std::string> runtimeRootDir();
// "/run/velto".
std::string serviceRuntimeDir();
// The proxy directories EnsurePaths creates, parents first.
std::vector<std::string> proxyRuntimeDirs(const Paths& paths);

// ---- the packet runtimes' recovery root ----

// The folder that holds the packet runtimes' working folders ("wireguard", "veltovpn") and the
// files a later start or a repair undoes a crashed runtime's network and DNS changes from. It
// must outlive a reboot, as /etc/resolv.conf does: the service's lies under its state folder
// (/var/lib/velto/packet), a user's under the cache folder (RuntimeDir/packet). The service's
// paths are told by their control address (the layout resolveServicePathsFunc gives).
std::string PacketRecoveryRoot(const Paths& p);
// Where the service kept the same files before they moved out of its runtime folder, which a
// reboot empties (/run/velto/packet); "" for a user's paths, whose root never moved.
std::string LegacyPacketRecoveryRoot(const Paths& p);

// ---- derived locations, all under ConfigDir ----

std::string ProxyPACDir(const Paths& p);
std::string ProxyPACFile(const Paths& p);
std::string ProxyGFWListDir(const Paths& p);
std::string ProxyGFWListFile(const Paths& p);
std::string ProxyZoneDir(const Paths& p);
std::string ProxyZoneIPv4Dir(const Paths& p);
std::string ProxyZoneIPv6Dir(const Paths& p);
std::string SplitRulesDir(const Paths& p);
std::string SplitBuiltinListsDir(const Paths& p);
// ConfigDir/split/rules/<kind>.txt; the kind is not validated.
std::string SplitRuleFile(const Paths& p, std::string_view kind);
std::string SplitDNSConfigFile(const Paths& p);

// The built-in split lists, in their fixed order: "ads.list", "cn.list", "gfw.list",
// "malicious.list".
inline constexpr std::string_view kSplitBuiltinLists[] = {"ads.list", "cn.list", "gfw.list",
                                                          "malicious.list"};
// The downloaded copy of a built-in list: SplitBuiltinListsDir/<file>.
std::string BuiltinListFile(std::string_view file, const Paths& p);

// ---- ACL assets ----

// VELTO_ACL_ASSETS_DIR when set, else the default directory when it exists, else the first
// packaged candidate that exists, else (developer builds only) the source tree's assets, else the
// default directory anyway.
std::string ACLAssetsDir();
// "acl-assets" beside the executable; installDataDir()/velto/acl-assets when the executable's
// path is unknown.
std::string defaultACLAssetsDir();
// Empty in this build.
std::vector<std::string> packagedACLAssetsDirs();
// The installation's read-only data directory (e.g. /usr/share).
std::string installDataDir();

// ---- start-up values ----

// Run once at start before any command: copies the address of the API domain directory out of
// the backend defaults. Fails with "invalid obfuscated API base URL".
Status Setup();
// The copy made by Setup; empty before it.
std::string APIDomainsCDNURL();

// Leaf seams of the platform: where this machine keeps its files, its random source, its name
// and this process's uid, each bound to the function named in its comment.
// defaultACLAssetsDir; tests put a folder of their own there.
extern std::function<std::string()> defaultACLAssetsDirFunc;
// packagedACLAssetsDirs; tests put a list of temporary folders there.
extern std::function<std::vector<std::string>()> packagedACLAssetsDirsFunc;
// ResolvePaths; tests put a temporary directory's paths there.
extern std::function<Result<Paths>()> resolvePathsFunc;
// ResolveServicePaths; tests put a temporary daemon's paths there, making it the service.
extern std::function<Result<Paths>()> resolveServicePathsFunc;
// Fills the buffer from the system's cryptographic random generator: the count and an error.
// Tests put a source that fails (no entropy) or gives fixed bytes there.
extern std::function<Result<size_t>(std::span<uint8_t>)> randomRead;
// The platform's name, "linux" here; read by the state store's platform defaults. A test puts
// another platform's word there to see its defaults.
extern std::function<std::string()> platformName;
// The effective user id (geteuid); tests put root's or another user's uid there.
extern std::function<uid_t()> effectiveUIDFunc;

}  // namespace velto::config
