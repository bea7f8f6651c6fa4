/*
 * Builds a Paths record from the XDG variables and HOME, or from fixed service locations, and
 * derives the other file locations by joining names onto it. ResolvePathsForProcess chooses
 * between the layouts, and EnsurePaths then creates the record's directories with the modes
 * LogDirMode gives. A record does not say which layout it is: IsServicePaths finds out by
 * comparing control addresses, and the modes and the packet folders depend on that answer. Layouts
 * and asset folders are looked up through replaceable function values. Setup fills the one stored
 * string, which APIDomainsCDNURL hands out.
 */
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "base/unicode.h"
#include "config/config.h"
#include "defaults/defaults.h"
#include "platform/file/atomic_file.h"

namespace velto::config {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUserDirName = "VeltoCLI";
constexpr std::string_view kServiceConfigDir = "/var/lib/velto";
constexpr std::string_view kServiceRuntimeDir = "/run/velto";
constexpr std::string_view kServiceLogDir = "/var/log/velto";
constexpr std::string_view kPacketDirName = "packet";

// Joins and cleans like a shell would read the path: no "." or ".." steps, no doubled or
// trailing separators. Empty parts are skipped; all empty gives "".
template <typename... Parts>
std::string Join(const Parts&... parts) {
  // Join("/a/", "/b/../c") first builds "/a///b/../c", which cleans to "/a/c". Steps such as
  // "b/.." can leave a trailing slash, so it is stripped afterwards, except from the root "/"
  // itself.
  std::string joined;
  for (std::string_view part : {std::string_view(parts)...}) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  // Without this return an empty input would come out as "." below, and an unset socket path would
  // turn into the current directory.
  if (joined.empty()) return {};
  // Concatenated first, so a later absolute part stays below the earlier ones.
  std::string s = fs::path(joined).lexically_normal().native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

std::string Env(const char* name) {
  // getenv gives null for an unset variable, which must not reach std::string. Callers therefore
  // see unset and empty as the same thing.
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// An XDG base directory: the variable when it holds an absolute path (relative ones are ignored,
// as the XDG rules ask), else $HOME joined with the fallback.
Result<std::string> XDGDir(const char* var, std::string_view home_fallback) {
  std::string dir = Env(var);
  // Returned uncleaned; ResolvePaths passes it through Join afterwards. HOME is not consulted
  // here, so a process without HOME still resolves when the XDG variable is absolute.
  if (!dir.empty() && dir.front() == '/') return dir;
  std::string home = Env("HOME");
  if (home.empty()) {
    return Fail(errors::New(Sprintf("neither $%s nor $HOME are defined", var)));
  }
  return Join(home, home_fallback);
}

// Derives each file from the three directories, so both layouts use the same file names. A
// runtime_dir of "/run/velto" gives the socket "/run/velto/control.sock" and the PID file
// "/run/velto/daemon.pid".
Paths Fill(const std::string& config_dir, const std::string& runtime_dir,
           const std::string& log_dir) {
  Paths p;
  p.ConfigDir = config_dir;
  p.RuntimeDir = runtime_dir;
  p.LogDir = log_dir;
  p.StateFile = Join(config_dir, "state.json");
  p.CredentialsKeyFile = Join(config_dir, "credentials.key");
  p.HistoryFile = Join(config_dir, "history");
  p.ProfilesDir = Join(config_dir, "profiles");
  p.SocketPath = Join(runtime_dir, "control.sock");
  p.PIDFile = Join(runtime_dir, "daemon.pid");
  // Needs SocketPath, so it comes after that is set.
  p.ControlAddr = controlAddress(p.SocketPath);
  return p;
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link counts as existing even when its target is
  // gone. Any failure, such as a denied lookup, counts as absent.
  return ::lstat(path.c_str(), &st) == 0;
}

Result<size_t> SystemRandomRead(std::span<uint8_t> buf) {
  size_t n = 0;
  // getrandom may deliver fewer bytes than asked, so the loop continues at offset n until the
  // buffer is full. Success thus returns buf.size(), and an empty buffer gives 0 without a system
  // call. After an error the buffer may be partly filled.
  while (n < buf.size()) {
    ssize_t got = ::getrandom(buf.data() + n, buf.size() - n, 0);
    if (got < 0) {
      // A signal arrived before any bytes did; the same request is simply repeated.
      if (errno == EINTR) continue;
      return Fail(Error::FromCode(std::error_code(errno, std::generic_category()), "getrandom"));
    }
    n += static_cast<size_t>(got);
  }
  return n;
}

std::string& CDNURLCopy() {
  // Constructed on first use, so it does not depend on the initialisation order of other static
  // objects. No lock guards the string: Setup has to finish before other threads read it.
  static std::string url;
  return url;
}

}  // namespace

std::function<std::string()> defaultACLAssetsDirFunc = defaultACLAssetsDir;
std::function<std::vector<std::string>()> packagedACLAssetsDirsFunc = packagedACLAssetsDirs;
std::function<Result<Paths>()> resolvePathsFunc = ResolvePaths;
std::function<Result<Paths>()> resolveServicePathsFunc = ResolveServicePaths;
std::function<Result<size_t>(std::span<uint8_t>)> randomRead = SystemRandomRead;
std::function<std::string()> platformName = [] { return std::string("linux"); };
std::function<uid_t()> effectiveUIDFunc = [] { return ::geteuid(); };

Result<std::string> runtimeRootDir() { return XDGDir("XDG_CACHE_HOME", ".cache"); }

std::string serviceRuntimeDir() { return std::string(kServiceRuntimeDir); }

// Cleaning gives one spelling per socket, "/run//velto/control.sock" becoming
// "/run/velto/control.sock". IsServicePaths compares these strings for equality and relies on
// that.
std::string controlAddress(std::string_view socket_path) { return Join(socket_path); }

// With HOME=/home/u and no XDG variables, configuration goes to /home/u/.config/VeltoCLI, runtime
// files to /home/u/.cache/VeltoCLI and logs to its "logs" subfolder.
Result<Paths> ResolvePaths() {
  Result<std::string> config_root = XDGDir("XDG_CONFIG_HOME", ".config");
  if (!config_root) return Fail(errors::Errorf("resolve user config dir: %w", config_root.error()));
  Result<std::string> runtime_root = runtimeRootDir();
  if (!runtime_root) return Fail(errors::Errorf("resolve runtime dir: %w", runtime_root.error()));
  const std::string config_dir = Join(*config_root, kUserDirName);
  const std::string runtime_dir = Join(*runtime_root, kUserDirName);
  return Fill(config_dir, runtime_dir, Join(runtime_dir, "logs"));
}

Result<Paths> ResolveServicePaths() {
  return Fill(std::string(kServiceConfigDir), serviceRuntimeDir(), std::string(kServiceLogDir));
}

// Both conditions are needed: root without the service role gets the user layout, and so does the
// role without root.
bool IsServiceProcess(bool service_role) { return service_role && effectiveUIDFunc() == 0; }

Result<Paths> ResolvePathsForProcess(bool service_role) {
  return IsServiceProcess(service_role) ? resolveServicePathsFunc() : resolvePathsFunc();
}

std::vector<std::string> proxyRuntimeDirs(const Paths& p) {
  return {Join(p.ConfigDir, "proxy"), ProxyPACDir(p),     ProxyGFWListDir(p), ProxyZoneDir(p),
          ProxyZoneIPv4Dir(p),        ProxyZoneIPv6Dir(p)};
}

Status EnsurePaths(const Paths& p) {
  std::vector<std::string> dirs = {
      p.ConfigDir,
      p.RuntimeDir,
      p.LogDir,
      p.ProfilesDir.empty() ? Join(p.ConfigDir, "profiles") : p.ProfilesDir,
      Join(p.ConfigDir, "split"),
      SplitRulesDir(p),
      SplitBuiltinListsDir(p)};
  for (std::string& d : proxyRuntimeDirs(p)) dirs.push_back(std::move(d));
  // Asked once, as each call resolves the service layout again. For the service, /run/velto and
  // /var/log/velto get 0755, while /var/lib/velto and the folders below it get 0700.
  const mode_t log_mode = LogDirMode(p);
  for (const std::string& dir : dirs) {
    if (unicode::TrimSpace(dir).empty()) continue;
    // The service's runtime directory holds the socket every user opens: it stays reachable
    // (0755) like its log directory; everything of a user's stays 0700.
    const mode_t mode = dir == p.LogDir || dir == p.RuntimeDir ? log_mode : 0700;
    // The first failure ends the call; directories made before it stay, and later ones are not
    // tried.
    if (Status s = platform::EnsureDir(dir, mode); !s) {
      return Fail(errors::Errorf("mkdir %s: %w", dir, s.error()));
    }
    // Existing directories are set too; a failure here leaves them usable. Through a descriptor:
    // a link swapped in after EnsureDir's check must not pass the mode on to its target.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      (void)::fchmod(fd, mode);
      ::close(fd);
    }
  }
  return {};
}

namespace {
bool IsServicePaths(const Paths& p) {
  // Calling an empty std::function would throw, so an unset value falls back to the built-in
  // layout.
  Result<Paths> service =
      resolveServicePathsFunc ? resolveServicePathsFunc() : ResolveServicePaths();
  // Only the address decides, not the role or uid of the caller, so a user's program holding the
  // service's paths gets the service's answers too. If the service layout cannot be resolved, the
  // paths count as a user's.
  return service && p.ControlAddr == service->ControlAddr;
}
}  // namespace

mode_t LogDirMode(const Paths& p) { return IsServicePaths(p) ? 0755 : 0700; }

// For a user with the default cache folder this is /home/u/.cache/VeltoCLI/packet.
std::string PacketRecoveryRoot(const Paths& p) {
  return Join(IsServicePaths(p) ? p.ConfigDir : p.RuntimeDir, kPacketDirName);
}

std::string LegacyPacketRecoveryRoot(const Paths& p) {
  return IsServicePaths(p) ? Join(p.RuntimeDir, kPacketDirName) : std::string();
}

std::string ProxyPACDir(const Paths& p) { return Join(p.ConfigDir, "proxy", "pac"); }
std::string ProxyPACFile(const Paths& p) { return Join(ProxyPACDir(p), "current.pac"); }
std::string ProxyGFWListDir(const Paths& p) { return Join(p.ConfigDir, "proxy", "gfwlist"); }
std::string ProxyGFWListFile(const Paths& p) { return Join(ProxyGFWListDir(p), "gfwlist.txt"); }
std::string ProxyZoneDir(const Paths& p) { return Join(p.ConfigDir, "proxy", "zone"); }
std::string ProxyZoneIPv4Dir(const Paths& p) { return Join(ProxyZoneDir(p), "ipv4"); }
std::string ProxyZoneIPv6Dir(const Paths& p) { return Join(ProxyZoneDir(p), "ipv6"); }
std::string SplitRulesDir(const Paths& p) { return Join(p.ConfigDir, "split", "rules"); }
std::string SplitBuiltinListsDir(const Paths& p) { return Join(p.ConfigDir, "split", "builtin"); }
std::string SplitRuleFile(const Paths& p, std::string_view kind) {
  return Join(SplitRulesDir(p), std::string(kind) + ".txt");
}
std::string SplitDNSConfigFile(const Paths& p) { return Join(p.ConfigDir, "split", "dns.json"); }
std::string BuiltinListFile(std::string_view file, const Paths& p) {
  return Join(SplitBuiltinListsDir(p), std::string(file));
}
// A build-time constant, so it does not follow the program when its files are moved.
std::string installDataDir() { return VELTO_INSTALL_DATADIR; }

std::string defaultACLAssetsDir() {
  std::error_code ec;
  // The link names the running binary itself, so starting the program through a symbolic link
  // elsewhere still finds the assets beside the real file: /opt/velto/velto gives
  // /opt/velto/acl-assets. The error_code form reports failure without throwing.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return Join(installDataDir(), "velto", "acl-assets");
  return Join(exe.parent_path().native(), "acl-assets");
}

std::vector<std::string> packagedACLAssetsDirs() { return {}; }

std::string ACLAssetsDir() {
  // Taken without checking that it exists, so a mistyped value is returned as it is and no later
  // candidate replaces it.
  if (std::string dir = unicode::TrimSpace(Env("VELTO_ACL_ASSETS_DIR")); !dir.empty()) return dir;
  const std::string fallback = defaultACLAssetsDirFunc();
  if (Exists(fallback)) return fallback;
  // List order is priority order: the first existing entry wins. Blank entries are passed over.
  for (const std::string& candidate : packagedACLAssetsDirsFunc()) {
    std::string dir = unicode::TrimSpace(candidate);
    if (!dir.empty() && Exists(dir)) return dir;
  }
#ifdef VELTO_DEV_ASSETS_DIR
  if (Exists(VELTO_DEV_ASSETS_DIR)) return VELTO_DEV_ASSETS_DIR;
#endif
  // Reached when no candidate exists, so callers must be ready for a directory that is not there.
  return fallback;
}

Status Setup() {
  Result<std::string> url = defaults::defaultAPIDomainsCDNURL();
  if (!url) return Fail(url.error());
  // Written only on success; a failed Setup leaves the earlier value in place.
  CDNURLCopy() = std::move(*url);
  return {};
}

std::string APIDomainsCDNURL() { return CDNURLCopy(); }

}  // namespace velto::config
