// Configuration and update routes. The backend address and the desktop-settings import change
// machine-wide settings, so on the service's socket they need an administrator; reading stays
// open. The import reads the file its caller names with that caller's rights.
#include "base/io_pool.h"
#include "control/api/records.h"
#include "control/runtime/caller_read.h"
#include "control/server/handlers.h"
#include "desktopimport/desktopimport.h"
#include "platform/file/atomic_file.h"

namespace velto::control::server {

namespace {

// The settings file as the caller may read it; an empty path is its usual place in the caller's
// home (on a per-user socket, the daemon's own user).
Result<std::pair<std::string, std::string>> ReadQTSettings(const Request& r,
                                                           const std::string& named) {
  const controlCaller caller = controlCallerFromRequest(r);
  Result<std::optional<callerRights>> rights = callerRightsFor(caller);
  if (!rights) return Fail(rights.error());
  std::string path = named;
  if (path.empty()) {
    if (*rights) {
      const std::string home = homeDirectoryOf((*rights)->uid);
      if (home.empty()) {
        return Fail(errors::Errorf("resolve home dir: %w",
                                   Error::New("the caller's account has no home directory")));
      }
      path = desktopimport::QTConfigPathUnder(home);
    } else {
      Result<std::string> resolved = desktopimport::ResolveQTConfigPath("");
      if (!resolved) return Fail(resolved.error());
      path = std::move(*resolved);
    }
  }
  Result<std::string> data = readFileWithRights(*rights, path, desktopimport::kMaxQTSettingsFile);
  if (!data) {
    if (errors::CodeOf(data.error()) == std::errc::no_such_file_or_directory) {
      return Fail(desktopimport::QTConfigNotFound(path));
    }
    return Fail(errors::Errorf("read desktop config: %w", data.error()));
  }
  return std::pair{std::move(path), std::move(*data)};
}

}  // namespace

void handleImportQT(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!readShape(s, w, r, "POST", true)) return;
  if (!requireAdministrator(s, w, r)) return;
  api::qtImportRequest req;
  if (!decodeBody(s, w, r, req)) return;
  Result<std::pair<std::string, std::string>> file = ReadQTSettings(r, req.Path);
  if (!file) {
    s.writeBusinessError(w, file.error());
    return;
  }
  reply(s, w, ImportQT(*s.service, *s.opts.store, file->first, file->second));
}

void handleConfigPath(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!readShape(s, w, r, "GET", false)) return;
  writeJSON(w, 200, s.version, s.service->Paths());
}

boost::asio::awaitable<void> handleConfigAPIURL(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!multiShape(s, w, r, true)) co_return;
  if (r.method == "GET") {
    // Never "validated": only a POST that checked the address says so.
    // Blocking: the state's reload reads the store's file.
    api::APIURLConfig c =
        co_await s.pool->RunBlocking([&] { return s.service->settings().APIBaseURL(); });
    c.Validated = false;
    writeJSON(w, 200, s.version, c);
    co_return;
  }
  if (r.method != "POST" && r.method != "DELETE") {
    methodNotAllowed(s, w, r);
    co_return;
  }
  if (!requireAdministrator(s, w, r)) co_return;
  if (r.method == "DELETE") {
    // Blocking: the store's file write.
    Result<api::APIURLConfig> reset =
        co_await s.pool->RunBlocking([&] { return s.service->settings().ResetAPIBaseURL(); });
    reply(s, w, reset);
    co_return;
  }
  api::apiURLRequest req;
  if (!decodeBody(s, w, r, req)) co_return;
  Result<api::APIURLConfig> set = co_await s.service->settings().SetAPIBaseURL(r.ctx, req.APIURL);
  reply(s, w, set);
}

void handleConfigAutoConnect(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!multiShape(s, w, r, true)) return;
  if (r.method == "GET") {
    writeJSON(w, 200, s.version, s.service->settings().AutoConnect());
    return;
  }
  if (r.method != "POST") {
    methodNotAllowed(s, w, r);
    return;
  }
  api::autoConnectRequest req;
  if (!decodeBody(s, w, r, req)) return;
  reply(s, w, s.service->settings().SetAutoConnect(req.AutoConnect));
}

void handleConfigTCPFastOpen(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!multiShape(s, w, r, true)) return;
  if (r.method == "GET") {
    writeJSON(w, 200, s.version, s.service->settings().TCPFastOpen());
    return;
  }
  if (r.method != "POST") {
    methodNotAllowed(s, w, r);
    return;
  }
  api::tcpFastOpenRequest req;
  if (!decodeBody(s, w, r, req)) return;
  reply(s, w, s.service->settings().SetTCPFastOpen(req.Mode));
}

void handleConfigLanguage(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!multiShape(s, w, r, true)) return;
  if (r.method == "GET") {
    writeJSON(w, 200, s.version, s.service->settings().Language());
    return;
  }
  if (r.method != "POST") {
    methodNotAllowed(s, w, r);
    return;
  }
  api::languageRequest req;
  if (!decodeBody(s, w, r, req)) return;
  reply(s, w, s.service->settings().SetLanguageIfSource(req.Source, req.Language, req.IfSource));
}

boost::asio::awaitable<void> handleUpdateCheck(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!readShape(s, w, r, "POST", false)) co_return;
  Result<state::UpdateStatus> st = co_await s.ops->CheckUpdate(r.ctx);
  reply(s, w, st);
}

boost::asio::awaitable<void> handleGUIUpdateCheck(Server::Impl& s, ResponseWriter& w, Request& r) {
  api::guiUpdateCheckRequest req;
  if (!commandShape(s, w, r, false, req)) co_return;
  Result<state::UpdateStatus> st = co_await s.ops->CheckGUIUpdate(r.ctx, req.Version);
  reply(s, w, st);
}

void handleGUIUpdateDownload(Server::Impl& s, ResponseWriter& w, Request& r) {
  // A method outside the three is checked against GET, so it gets "method not allowed"; the
  // others leave only the version check.
  const bool known = r.method == "GET" || r.method == "POST" || r.method == "DELETE";
  if (s.requireMethodVersion(w, r, known ? std::string_view(r.method) : "GET")) return;
  if (s.requireDaemonControl(w, r)) return;
  if (r.method == "GET") {
    writeJSON(w, 200, s.version, GUIUpdateDownloadStatus(s.guiDownload.get()));
    return;
  }
  if (r.method == "DELETE") {
    writeJSON(w, 200, s.version, CancelGUIUpdateDownload(s.guiDownload.get()));
    return;
  }
  api::guiUpdateDownloadRequest req;
  if (!decodeBody(s, w, r, req)) return;
  // The download outlives the request: it runs under the service's own context.
  reply(s, w,
        StartGUIUpdateDownload(s.guiDownload.get(), s.service->background().context(), req.Version,
                               req.ExpectedVersionNum),
        202);
}

}  // namespace velto::control::server
