// The one-time import of the earlier desktop client's settings file, "VeltoRelease.ini": the
// language, the account name, the API domains, the last selected node, the local proxy port, the
// cached server catalog and, when the user had asked for it, the remembered password, written
// into the state in one change through the store. Everything the file does not mention stays.
//
// The import rewrites machine-wide backend addresses, so the control route that calls it must be
// limited to administrators; the caller keeps the identity of who asked and checks it first.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "state/persistent_state.h"
#include "state/store.h"

namespace velto::desktopimport {

// Callers test for it (and for ErrNotFound) to ask the user for a path.
inline const Error ErrDesktopConfigNotFound = Error::Sentinel("desktop config file not found");

struct QTImportResult {
  std::string Path;
  int64_t ImportedDomains = 0;
  int64_t ImportedNodes = 0;
  bool ImportedRememberedPassword = false;

  static constexpr auto kFields =
      std::tuple{json::Field{"path", &QTImportResult::Path, json::Always},
                 json::Field{"imported_domains", &QTImportResult::ImportedDomains, json::Always},
                 json::Field{"imported_nodes", &QTImportResult::ImportedNodes, json::Always},
                 json::Field{"imported_remembered_password",
                             &QTImportResult::ImportedRememberedPassword, json::Always}};
};

struct QTImport {
  QTImportResult Result;
  state::PersistentState State;  // as saved
};

// Section name to key to value; names compared exactly.
using INISections = std::map<std::string, std::map<std::string, std::string>>;

// Imports the file at `path`, or at the default location when it is empty. Any error saves
// nothing.
Result<QTImport> ImportQT(state::Store& store, std::string_view path);
// The same for a file the caller read with its own rights: `path` only names it in the result.
Result<QTImport> ImportQTContent(state::Store& store, std::string_view path, std::string_view data);
// The largest settings file an import reads.
inline constexpr size_t kMaxQTSettingsFile = 16 * 1024 * 1024;
// The settings file's usual place in the home directory `home`.
std::string QTConfigPathUnder(std::string_view home);
// The import's error for a settings file that does not exist at `path`.
Error QTConfigNotFound(const std::string& path);
// A non-empty path unchanged; else the first existing default candidate, or the first candidate
// with an error wrapping ErrNotFound and ErrDesktopConfigNotFound.
Result<std::string> ResolveQTConfigPath(std::string_view path);

Result<INISections> parseINI(std::string_view data);
// Quotes and @ByteArray(...) removed, then standard base64; empty when it does not decode.
std::string decodeQTByteArray(std::string_view value);
// One base URL per line, normalised, blanks and later duplicates dropped.
std::vector<std::string> parseDomainList(std::string_view value);
// The state's listeners (the defaults when it has none), moved to the SOCKS5 port when one is
// given.
void importProxyListeners(state::PersistentState* st, const INISections& sections);
// Every listener of `scheme` at 127.0.0.1 on the port, when it is an integer from 1 to 65535.
void setListenerPort(std::vector<state::Listener>* listeners, std::string_view scheme,
                     std::string_view port);

}  // namespace velto::desktopimport
