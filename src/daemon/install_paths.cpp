// Install locations, the rules for the source and target binary paths, the service command line
// and the path comparisons every service step uses.
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/unicode.h"
#include "daemon/internal.h"

namespace velto::daemon {

namespace fs = std::filesystem;

namespace {

// Windows-style lexical cleaning: both separators, a volume prefix kept, "." dropped and ".."
// taking back one element (never above a rooted path's root).
std::string CleanWindowsPath(std::string_view path) {
  std::string s(path);
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  std::string volume;
  if (s.size() >= 2 && s[1] == ':') {
    volume = s.substr(0, 2);
    s = s.substr(2);
  }
  bool rooted = !s.empty() && s[0] == '\\';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('\\', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = volume;
  if (rooted) out += '\\';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '\\';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string CleanLinuxPath(std::string_view path) {
  std::string s = fs::path(path).lexically_normal().native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

}  // namespace

Result<std::string> windowsServiceSourcePath(ServicePlatform& p, std::string_view source) {
  std::string path(source);
  if (path.empty()) {
    auto exe = p.currentExecutable();
    if (!exe) return Fail(errors::Errorf("resolve current executable: %w", exe.error()));
    path = *exe;
  }
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return Fail(errors::Errorf("resolve source binary: %w", Error::FromCode(ec, path)));
  fs::path resolved = fs::canonical(abs, ec);
  if (ec) resolved = abs.lexically_normal();
  struct stat st;
  if (stat(resolved.c_str(), &st) != 0) {
    return Fail(errors::Errorf("stat source binary: %w", OSError("stat " + resolved.native())));
  }
  if (S_ISDIR(st.st_mode)) {
    return Fail(errors::Errorf("source binary is a directory: %s", resolved.native()));
  }
  return resolved.native();
}

Result<std::string> windowsServiceBinaryPath(ServicePlatform& p, std::string_view binary) {
  std::string path = binary.empty() ? p.defaultInstallPath : std::string(binary);
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return Fail(errors::Errorf("resolve binary path: %w", Error::FromCode(ec, path)));
  std::string cleaned = CleanLinuxPath(abs.native());
  if (!fs::path(cleaned).is_absolute()) {
    return Fail(errors::Errorf("binary path must be absolute: %s", cleaned));
  }
  if (cleaned.find_first_of("\r\n\"") != std::string::npos) {
    return Fail(errors::Errorf("binary path must not contain quotes or newlines: %s", cleaned));
  }
  return cleaned;
}

std::string windowsServiceInstallDir(std::string_view binary) {
  size_t slash = binary.find_last_of("/\\");
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return std::string(binary.substr(0, 1));
  return std::string(binary.substr(0, slash));
}

std::string windowsServiceWintunPath(std::string_view binary) {
  return windowsServiceInstallDir(binary) + "/wintun.dll";
}

std::string windowsServiceACLAssetsDir(std::string_view binary) {
  return windowsServiceInstallDir(binary) + "/acl-assets";
}

std::vector<std::string> serviceArguments(const ServicePlatform& p) {
  return {"run", "--service", "--supervisor", p.supervisor};
}

std::string windowsServiceCommandLine(const ServicePlatform& p, std::string_view binary) {
  std::vector<std::string> words{std::string(binary)};
  for (auto& a : serviceArguments(p)) words.push_back(a);
  if (p.backend == ServiceBackend::kSystemd) return platform::JoinExecStart(words);
  return platform::JoinWindowsArgs(words);
}

bool sameWindowsPath(std::string_view a, std::string_view b) {
  return EqualFold(CleanWindowsPath(a), CleanWindowsPath(b));
}

bool sameWindowsFile(std::string_view a, std::string_view b) {
  struct stat sa, sb;
  std::string pa(a), pb(b);
  if (stat(pa.c_str(), &sa) != 0 || stat(pb.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool sameServicePath(const ServicePlatform& p, std::string_view a, std::string_view b) {
  if (p.backend == ServiceBackend::kSystemd) return CleanLinuxPath(a) == CleanLinuxPath(b);
  return sameWindowsPath(a, b);
}

std::string cleanServicePath(const ServicePlatform&, std::string_view path) {
  return CleanLinuxPath(path);
}

Status checkServiceBinaryTrusted(const ServicePlatform& p, std::string_view binary) {
  const fs::path root(CleanLinuxPath(p.root.native()));
  const fs::path bin(CleanLinuxPath(binary));
  const uid_t installer = p.installingUser();
  auto refuse = [&](std::string_view why) {
    return Fail(errors::Errorf("refusing service binary %s: %s", bin.native(), why));
  };
  fs::path rel = bin.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") {
    return refuse(Sprintf("it is outside the install root %s", root.native()));
  }
  // Whoever can write to any of these can swap the binary the root service runs.
  auto check = [&](const fs::path& path, bool must_exist) -> Status {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT && !must_exist) return {};
      return Fail(errors::Errorf("refusing service binary %s: %w", bin.native(),
                                 OSError("stat " + path.native())));
    }
    if (st.st_uid != 0 && st.st_uid != installer) {
      return refuse(Sprintf("%s is owned by uid %d, not root", path.native(), st.st_uid));
    }
    if ((st.st_mode & 022) != 0) {
      return refuse(Sprintf("%s is writable by group or others", path.native()));
    }
    return {};
  };
  if (auto st = check(root, true); !st) return st;
  fs::path dir = root;
  std::vector<fs::path> parts(rel.begin(), rel.end());
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    dir /= parts[i];
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 && errno == ENOENT) return {};  // made 0755 by the install
    if (auto r = check(dir, true); !r) return r;
  }
  return check(bin, false);
}

}  // namespace velto::daemon
