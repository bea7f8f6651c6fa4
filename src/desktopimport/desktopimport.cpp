#include "desktopimport/desktopimport.h"

#include <sodium.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "catalogpayload/catalogpayload.h"
#include "defaults/defaults.h"
#include "platform/file/atomic_file.h"
#include "state/language.h"
#include "state/remembered_password.h"

namespace velto::desktopimport {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxLine = 8 * 1024 * 1024;
// The settings file holds a cached catalog, a few hundred kilobytes in practice.
constexpr size_t kMaxSettingsFile = kMaxQTSettingsFile;

Error NotFound(const std::string& path) {
  return errors::Errorf("%w: %w: %s", ErrNotFound, ErrDesktopConfigNotFound, path);
}

const std::string* Lookup(const INISections& sections, const std::string& section,
                          const std::string& key) {
  auto s = sections.find(section);
  if (s == sections.end()) return nullptr;
  auto k = s->second.find(key);
  return k == s->second.end() ? nullptr : &k->second;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

std::string decodeQTByteArray(std::string_view value) {
  std::string text = unicode::TrimSpace(value);
  size_t first = text.find_first_not_of('"');
  if (first == std::string::npos) return {};
  text = text.substr(first, text.find_last_not_of('"') - first + 1);
  if (text.starts_with("@ByteArray(") && text.ends_with(")")) {
    text = text.substr(11, text.size() - 12);
  }
  if (text.empty()) return {};
  std::string out(text.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), "\r\n", &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return {};
  }
  out.resize(len);
  return out;
}

std::vector<std::string> parseDomainList(std::string_view value) {
  const std::string decoded = decodeQTByteArray(value);
  std::vector<std::string> out;
  size_t start = 0;
  while (start < decoded.size()) {
    size_t nl = decoded.find('\n', start);
    if (nl == std::string::npos) nl = decoded.size();
    std::string url =
        defaults::normalizeBaseURL(std::string_view(decoded).substr(start, nl - start));
    start = nl + 1;
    if (url.empty() || std::find(out.begin(), out.end(), url) != out.end()) continue;
    out.push_back(std::move(url));
  }
  return out;
}

void setListenerPort(std::vector<state::Listener>* listeners, std::string_view scheme,
                     std::string_view port) {
  std::string_view digits = port;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return;
  // A port no listener can bind is not stored: every later start of the proxy would fail on it.
  if (value < 1 || value > 65535) return;
  for (state::Listener& l : *listeners) {
    if (l.Scheme == scheme) l.Address = "127.0.0.1:" + std::to_string(value);
  }
}

void importProxyListeners(state::PersistentState* st, const INISections& sections) {
  std::vector<state::Listener> listeners =
      st->ProxyListeners.empty() ? state::DefaultListeners() : st->ProxyListeners;
  if (const std::string* port = Lookup(sections, "PROXY", "SOCKS5")) {
    const std::string trimmed = unicode::TrimSpace(*port);
    if (!trimmed.empty()) {
      setListenerPort(&listeners, "socks5", trimmed);
      setListenerPort(&listeners, "http", trimmed);
    }
  }
  st->ProxyListeners = std::move(listeners);
}

Result<INISections> parseINI(std::string_view data) {
  INISections sections;
  std::string current;
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    const size_t with_lf = (nl == std::string_view::npos ? data.size() : nl + 1) - start;
    if (with_lf >= kMaxLine) {
      return Fail(
          errors::Errorf("scan desktop config: %w", errors::New("bufio.Scanner: token too long")));
    }
    std::string_view raw =
        data.substr(start, nl == std::string_view::npos ? data.size() - start : nl - start);
    start = nl == std::string_view::npos ? data.size() : nl + 1;
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    const std::string line = unicode::TrimSpace(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      current = unicode::TrimSpace(std::string_view(line).substr(1, line.size() - 2));
      sections[current];
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    sections[current][unicode::TrimSpace(std::string_view(line).substr(0, eq))] =
        unicode::TrimSpace(std::string_view(line).substr(eq + 1));
  }
  return sections;
}

Result<std::string> ResolveQTConfigPath(std::string_view path) {
  if (!path.empty()) return std::string(path);
  const std::string home = Env("HOME");
  if (home.empty()) {
    return Fail(errors::Errorf("resolve home dir: %w", errors::New("$HOME is not defined")));
  }
  std::vector<std::string> candidates = {QTConfigPathUnder(home)};
  std::string config_dir = Env("XDG_CONFIG_HOME");
  if (config_dir.empty() || config_dir.front() != '/') config_dir = home + "/.config";
  candidates.push_back((fs::path(config_dir) / "Velto" / "VeltoRelease.ini").native());
  for (const std::string& c : candidates) {
    struct stat st;
    if (::stat(c.c_str(), &st) == 0) return c;
  }
  return Fail(NotFound(candidates.front()));
}

std::string QTConfigPathUnder(std::string_view home) {
  return (fs::path(home) / ".config" / "Velto" / "VeltoRelease.ini").native();
}

Error QTConfigNotFound(const std::string& path) { return NotFound(path); }

Result<QTImport> ImportQT(state::Store& store, std::string_view raw_path) {
  Result<std::string> path = ResolveQTConfigPath(raw_path);
  if (!path) return Fail(path.error());
  // The path comes from the caller: a link, a FIFO or a device must not be read.
  Result<std::string> data = platform::ReadRegularFile(*path, kMaxSettingsFile);
  if (!data) {
    if (errors::CodeOf(data.error()) == std::errc::no_such_file_or_directory) {
      return Fail(NotFound(*path));
    }
    return Fail(errors::Errorf("read desktop config: %w", data.error()));
  }
  return ImportQTContent(store, *path, *data);
}

Result<QTImport> ImportQTContent(state::Store& store, std::string_view path_in,
                                 std::string_view data) {
  const std::string path(path_in);
  if (data.size() > kMaxSettingsFile) {
    return Fail(
        errors::Errorf("read desktop config: %s is larger than %d bytes", path, kMaxSettingsFile));
  }
  Result<INISections> ini = parseINI(data);
  if (!ini) return Fail(ini.error());

  const config::Paths paths = store.Paths();
  QTImportResult result;
  result.Path = path;
  auto get = [&](const char* section, const char* key) -> std::string {
    const std::string* v = Lookup(*ini, section, key);
    return v ? *v : std::string();
  };
  Result<state::PersistentState> saved = store.Update([&](state::PersistentState& st) -> Status {
    if (const std::string* lang = Lookup(*ini, "GeneralSetting", "language")) {
      auto [tag, ok] = state::NormalizeLanguage(unicode::TrimSpace(*lang));
      if (ok) {
        st.Language = tag;
        st.LanguageSource = "explicit";
      }
    }
    if (std::string user = unicode::TrimSpace(get("GeneralSetting", "UserName")); !user.empty()) {
      st.LastUsername = std::move(user);
    }
    if (std::vector<std::string> domains = parseDomainList(get("NetWork", "Domain"));
        !domains.empty()) {
      st.APIBaseURL = domains.front();
      result.ImportedDomains = static_cast<int64_t>(domains.size());
      st.APIDomains = std::move(domains);
    }
    if (std::string node = unicode::TrimSpace(get("Connection", "LastID")); !node.empty()) {
      st.SelectedNodeID = std::move(node);
    }
    importProxyListeners(&st, *ini);
    if (std::string payload = decodeQTByteArray(get("Cache", "CacheChannelOriginal"));
        !payload.empty()) {
      Result<state::Catalog> catalog = catalogpayload::ParseCatalogJSON(payload);
      if (!catalog) return Fail(catalog.error());
      st.Catalog.Nodes = std::move(catalog->Nodes);
      st.Catalog.Tabs = std::move(catalog->Tabs);
      st.Catalog.Stale = true;
      result.ImportedNodes = static_cast<int64_t>(st.Catalog.Nodes.size());
    }
    const bool remember =
        unicode::EqualFold(unicode::TrimSpace(get("GeneralSetting", "RememberMe")), "true");
    const std::string password = decodeQTByteArray(get("GeneralSetting", "UserPWD"));
    if (remember && !password.empty() && !st.LastUsername.empty()) {
      Result<state::SavedCredentials> creds =
          state::StoreRememberedPassword(st.LastUsername, password, paths);
      if (!creds) return Fail(creds.error());
      st.SavedCredentials = std::move(*creds);
      st.RememberMe = true;
      st.AuthState = "cached";
      result.ImportedRememberedPassword = true;
    }
    if (st.AuthState.empty()) st.AuthState = "logged_out";
    return {};
  });
  if (!saved) return Fail(saved.error());
  return QTImport{std::move(result), std::move(*saved)};
}

}  // namespace velto::desktopimport
