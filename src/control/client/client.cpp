#include "control/client/client.h"

#include <fstream>

#include <unistd.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/asio_context.h"
#include "base/format.h"
#include "base/unicode.h"
#include "platform/pipe/pipe.h"

namespace velto::control::client {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Socket = asio::local::stream_protocol::socket;

namespace {

// Larger replies than any route's are refused rather than held in memory.
constexpr size_t kReplyBodyLimit = size_t{64} << 20;
// What one receive call may take of a reply (the most Beast's reader asks for at once).
constexpr size_t kReplyReadSize = size_t{64} << 10;

std::string ServiceControlAddr() {
  Result<config::Paths> service = config::resolveServicePathsFunc();
  return service ? service->ControlAddr : std::string();
}

Status DefaultCheckSocketOwner(std::string_view address, uid_t peer_uid) {
  std::string service = ServiceControlAddr();
  if (!service.empty() && address == service) {
    if (peer_uid == 0) return {};
    return Fail(errors::Errorf("%w: %s is served by uid %d, not by root", ErrDaemonUnavailable,
                               address, peer_uid));
  }
  uid_t self = ::geteuid();
  if (peer_uid == self || peer_uid == 0) return {};
  return Fail(errors::Errorf("%w: %s is served by uid %d, not by uid %d or root",
                             ErrDaemonUnavailable, address, peer_uid, self));
}

// A connection and the pid of the process that holds its socket.
struct Dialled {
  Socket sock;
  pid_t peer_pid = 0;
};

// Dials the addresses in order; the first that answers with the right owner is the connection.
asio::awaitable<Result<Dialled>> DialAddresses(Context ctx, Clock& clock,
                                               std::vector<std::string> addresses) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<Error> failures;
  for (const std::string& addr : addresses) {
    Result<Socket> sock = co_await pipe::Dial(ctx, ex, clock, addr);
    if (!sock) {
      failures.push_back(sock.error());
      if (ctx.Err()) break;
      continue;
    }
    // Before the first byte: who holds this socket?
    Result<pipe::PeerCredentials> peer = pipe::PeerCredentialsOf(sock->native_handle());
    if (!peer) {
      failures.push_back(peer.error());
      continue;
    }
    if (Status owner = checkSocketOwnerFunc(addr, peer->uid); !owner) {
      failures.push_back(owner.error());
      continue;
    }
    co_return Dialled{std::move(*sock), peer->pid};
  }
  co_return Fail(errors::Errorf("dial control socket: %w", errors::Join(std::move(failures))));
}

// Whether the process is stopped by a signal (SIGSTOP, a tracer): its state letter in
// /proc/<pid>/stat is "T" or "t". Such a daemon cannot answer until it is continued.
bool processStopped(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state == 'T' || state == 't';
}

const Error errPeerStopped = Error::Sentinel("the daemon's process is stopped");

}  // namespace

std::function<Status(std::string_view, uid_t)> checkSocketOwnerFunc = DefaultCheckSocketOwner;

bool IsLongRoute(std::string_view path) { return path == "/v1/connect" || path == "/v1/mode"; }

std::optional<std::string> serviceFallbackControlAddr(bool fallback, const config::Paths& paths) {
  if (!fallback) return std::nullopt;
  Result<config::Paths> user = config::resolvePathsFunc();
  if (!user || user->ControlAddr != paths.ControlAddr) return std::nullopt;
  Result<config::Paths> service = config::resolveServicePathsFunc();
  if (!service || service->ControlAddr.empty() || service->ControlAddr == paths.ControlAddr) {
    return std::nullopt;
  }
  return service->ControlAddr;
}

Client::Client(config::Paths paths, bool fallback, Clock& clock)
    : paths_(std::move(paths)), fallback_(fallback), clock_(&clock) {}

Client NewClient(config::Paths paths, Clock& clock) {
  return Client(std::move(paths), true, clock);
}
Client NewDirectClient(config::Paths paths, Clock& clock) {
  return Client(std::move(paths), false, clock);
}

std::vector<std::string> Client::Addresses() const {
  std::vector<std::string> out;
  if (std::optional<std::string> service = serviceFallbackControlAddr(fallback_, paths_)) {
    out.push_back(*service);
  }
  out.push_back(paths_.ControlAddr);
  return out;
}

asio::awaitable<Result<Reply>> Client::Exchange(Context ctx, std::string method, std::string path,
                                                std::optional<std::string> body,
                                                bool control_header) {
  // The request as the user can read it: the route, not the placeholder URL of the socket.
  const std::string request = (method.empty() ? std::string("GET") : method) + " " + path;
  auto unavailable = [&](const Error& cause) {
    Error transport = errors::Errorf("%s: %w", request, cause);
    return errors::Errorf("%w: %v", ErrDaemonUnavailable, transport);
  };
  Context call = ctx;
  CancelFunc cancel;
  if (!IsLongRoute(path.substr(0, path.find('?')))) {
    std::tie(call, cancel) = Context::WithTimeout(ctx, kRequestTimeout, *clock_);
  }
  CancelOnExit cancel_on_exit{cancel};

  Result<Dialled> dialled = co_await DialAddresses(call, *clock_, Addresses());
  if (!dialled) co_return Fail(unavailable(dialled.error()));
  Socket* sock = &dialled->sock;
  // Past the dial a deadline means a daemon that holds the socket but does not answer.
  auto exchange_failed = [&](const Error& cause) {
    if (!errors::Is(cause, ErrDeadlineExceeded) && !errors::Is(cause, errPeerStopped)) {
      return unavailable(cause);
    }
    Error transport = errors::Errorf("%s: %w", request, cause);
    Error silent = dialled->peer_pid > 0
                       ? errors::Errorf("%w (pid %d)", ErrDaemonNotResponding, dialled->peer_pid)
                       : ErrDaemonNotResponding;
    return errors::Errorf("%w: %w: %v", ErrDaemonUnavailable, silent, transport);
  };
  // A stopped daemon would hold the call to its limit: it is reported at once.
  if (dialled->peer_pid > 0 && processStopped(dialled->peer_pid)) {
    co_return Fail(exchange_failed(errPeerStopped));
  }

  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(path);
  req.version(11);
  req.set(bhttp::field::host, std::string(api::kBaseURL.substr(api::kBaseURL.find("//") + 2)));
  if (control_header) {
    req.set(std::string(api::kControlVersionHeader), std::string(api::kControlVersion));
  }
  if (body) {
    req.set(bhttp::field::content_type, std::string(api::kContentTypeJSON));
    req.body() = std::move(*body);
  }
  req.prepare_payload();

  auto write_op = bhttp::async_write(*sock, req, asio::deferred);
  Result<size_t> wrote = co_await Bind(call, std::move(write_op));
  if (!wrote) co_return Fail(exchange_failed(wrote.error()));

  // Room for a whole ordinary reply: the parser reads as much as the buffer has free, 512 bytes
  // at first, which took a status reply in three receive calls and as many reactor turns.
  beast::flat_buffer buf;
  buf.reserve(kReplyReadSize);
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(kReplyBodyLimit);
  parser.header_limit(1 << 16);
  auto read_op = bhttp::async_read(*sock, buf, parser, asio::deferred);
  Result<size_t> read = co_await Bind(call, std::move(read_op));
  if (!read) co_return Fail(exchange_failed(read.error()));

  bhttp::response<bhttp::string_body>& res = parser.get();
  Reply out;
  out.status = static_cast<int>(res.result_int());
  out.status_text = std::to_string(out.status);
  if (!res.reason().empty()) {
    out.status_text.push_back(' ');
    out.status_text.append(res.reason());
  }
  out.body = std::move(res.body());
  boost::system::error_code ignored;
  sock->shutdown(Socket::shutdown_both, ignored);
  co_return out;
}

// ---- typed operations ----

namespace {
using detail::EmptyObject;
const EmptyObject kEmpty;
const EmptyObject* const kNoBody = nullptr;

template <typename Out, typename Req>
asio::awaitable<Result<Out>> Call(Client& c, Context ctx, std::string method, std::string path,
                                  const Req* req) {
  Out out{};
  Status st = co_await c.doJSON(std::move(ctx), std::move(method), std::move(path), req, &out);
  if (!st) co_return Fail(st.error());
  co_return out;
}

template <typename Req>
asio::awaitable<Status> CallNoReply(Client& c, Context ctx, std::string method, std::string path,
                                    const Req* req) {
  EmptyObject* no_reply = nullptr;
  co_return co_await c.doJSON(std::move(ctx), std::move(method), std::move(path), req, no_reply);
}
}  // namespace

asio::awaitable<Result<state::DaemonStatus>> Client::Status(Context ctx) {
  co_return co_await Call<state::DaemonStatus>(*this, ctx, "GET", "/v1/status", kNoBody);
}
asio::awaitable<Result<state::NodesResponse>> Client::Nodes(Context ctx) {
  co_return co_await Call<state::NodesResponse>(*this, ctx, "GET", "/v1/nodes", kNoBody);
}
asio::awaitable<Result<state::CatalogGroupsResponse>> Client::NodeGroups(Context ctx) {
  co_return co_await Call<state::CatalogGroupsResponse>(*this, ctx, "GET", "/v1/nodes/groups",
                                                        kNoBody);
}
asio::awaitable<Result<state::CatalogGroupMatch>> Client::ShowNodeGroup(Context ctx,
                                                                        std::string group) {
  api::nodeGroupRequest req{std::move(group)};
  co_return co_await Call<state::CatalogGroupMatch>(*this, ctx, "POST", "/v1/nodes/groups/show",
                                                    &req);
}
asio::awaitable<Result<state::NodesResponse>> Client::RefreshNodes(Context ctx) {
  co_return co_await Call<state::NodesResponse>(*this, ctx, "POST", "/v1/nodes/refresh", &kEmpty);
}
asio::awaitable<Result<state::DaemonStatus>> Client::SelectNode(Context ctx, std::string node) {
  api::nodeSelectionRequest req{std::move(node)};
  co_return co_await Call<state::DaemonStatus>(*this, ctx, "POST", "/v1/nodes/select", &req);
}

asio::awaitable<Result<state::ProfilesResponse>> Client::Profiles(Context ctx) {
  co_return co_await Call<state::ProfilesResponse>(*this, ctx, "GET", "/v1/profiles", kNoBody);
}
asio::awaitable<Result<state::Profile>> Client::ImportProfile(Context ctx,
                                                              api::profileRequest req) {
  co_return co_await Call<state::Profile>(*this, ctx, "POST", "/v1/profiles/import", &req);
}
asio::awaitable<Result<state::Profile>> Client::ShowProfile(Context ctx, api::profileRequest req) {
  co_return co_await Call<state::Profile>(*this, ctx, "POST", "/v1/profiles/show", &req);
}
asio::awaitable<Result<state::DaemonStatus>> Client::SelectProfile(Context ctx,
                                                                   api::profileRequest req) {
  co_return co_await Call<state::DaemonStatus>(*this, ctx, "POST", "/v1/profiles/select", &req);
}
asio::awaitable<Result<state::Profile>> Client::DeleteProfile(Context ctx,
                                                              api::profileRequest req) {
  co_return co_await Call<state::Profile>(*this, ctx, "POST", "/v1/profiles/delete", &req);
}

namespace {
asio::awaitable<Result<state::DaemonStatus>> Connect(Client& c, Context ctx,
                                                     api::connectRequest req) {
  co_return co_await Call<state::DaemonStatus>(c, ctx, "POST", "/v1/connect", &req);
}
}  // namespace

asio::awaitable<Result<state::DaemonStatus>> Client::ConnectDefault(Context ctx) {
  api::connectRequest req;
  co_return co_await Connect(*this, ctx, std::move(req));
}
asio::awaitable<Result<state::DaemonStatus>> Client::ConnectNode(Context ctx, std::string node) {
  api::connectRequest req;
  req.Node = std::move(node);
  co_return co_await Connect(*this, ctx, std::move(req));
}
asio::awaitable<Result<state::DaemonStatus>> Client::ConnectSelector(Context ctx,
                                                                     std::string selector) {
  api::connectRequest req;
  req.Selector = std::move(selector);
  co_return co_await Connect(*this, ctx, std::move(req));
}
asio::awaitable<Result<state::DaemonStatus>> Client::ConnectProfile(Context ctx,
                                                                    std::string profile) {
  api::connectRequest req;
  req.Profile = std::move(profile);
  co_return co_await Connect(*this, ctx, std::move(req));
}
asio::awaitable<Result<state::DaemonStatus>> Client::ConnectConfig(Context ctx, std::string path,
                                                                   std::string type) {
  api::connectRequest req;
  req.ConfigPath = std::move(path);
  req.Type = std::move(type);
  co_return co_await Connect(*this, ctx, std::move(req));
}
asio::awaitable<Result<state::DaemonStatus>> Client::ConnectGroup(Context ctx, std::string group) {
  api::connectRequest req;
  req.Group = std::move(group);
  req.Smart = true;
  co_return co_await Connect(*this, ctx, std::move(req));
}
asio::awaitable<Result<state::DaemonStatus>> Client::Disconnect(Context ctx) {
  co_return co_await Call<state::DaemonStatus>(*this, ctx, "POST", "/v1/disconnect", &kEmpty);
}

asio::awaitable<Result<state::DaemonStatus>> Client::Login(Context ctx, std::string username,
                                                           std::string password, bool remember_me) {
  api::loginRequest req{std::move(username), std::move(password), remember_me};
  co_return co_await Call<state::DaemonStatus>(*this, ctx, "POST", "/v1/session/login", &req);
}
asio::awaitable<Result<state::DaemonStatus>> Client::Logout(Context ctx) {
  co_return co_await Call<state::DaemonStatus>(*this, ctx, "POST", "/v1/session/logout", &kEmpty);
}
asio::awaitable<Result<state::UserInfo>> Client::User(Context ctx) {
  co_return co_await Call<state::UserInfo>(*this, ctx, "GET", "/v1/user", kNoBody);
}

asio::awaitable<Result<config::Paths>> Client::ConfigPath(Context ctx) {
  co_return co_await Call<config::Paths>(*this, ctx, "GET", "/v1/config/path", kNoBody);
}
asio::awaitable<Result<api::APIURLConfig>> Client::APIBaseURL(Context ctx) {
  co_return co_await Call<api::APIURLConfig>(*this, ctx, "GET", "/v1/config/api-url", kNoBody);
}
asio::awaitable<Result<api::APIURLConfig>> Client::SetAPIBaseURL(Context ctx, std::string url) {
  api::apiURLRequest req{std::move(url)};
  co_return co_await Call<api::APIURLConfig>(*this, ctx, "POST", "/v1/config/api-url", &req);
}
asio::awaitable<Result<api::APIURLConfig>> Client::ResetAPIBaseURL(Context ctx) {
  co_return co_await Call<api::APIURLConfig>(*this, ctx, "DELETE", "/v1/config/api-url", kNoBody);
}
asio::awaitable<Result<api::AutoConnectConfig>> Client::AutoConnect(Context ctx) {
  co_return co_await Call<api::AutoConnectConfig>(*this, ctx, "GET", "/v1/config/auto-connect",
                                                  kNoBody);
}
asio::awaitable<Result<api::AutoConnectConfig>> Client::SetAutoConnect(Context ctx,
                                                                       std::string value) {
  api::autoConnectRequest req{std::move(value)};
  co_return co_await Call<api::AutoConnectConfig>(*this, ctx, "POST", "/v1/config/auto-connect",
                                                  &req);
}
asio::awaitable<Result<api::TCPFastOpenConfig>> Client::TCPFastOpen(Context ctx) {
  co_return co_await Call<api::TCPFastOpenConfig>(*this, ctx, "GET", "/v1/config/tcp-fast-open",
                                                  kNoBody);
}
asio::awaitable<Result<api::TCPFastOpenConfig>> Client::SetTCPFastOpen(Context ctx,
                                                                       std::string mode) {
  api::tcpFastOpenRequest req{std::move(mode)};
  co_return co_await Call<api::TCPFastOpenConfig>(*this, ctx, "POST", "/v1/config/tcp-fast-open",
                                                  &req);
}
asio::awaitable<Result<api::LanguageConfig>> Client::Language(Context ctx) {
  co_return co_await Call<api::LanguageConfig>(*this, ctx, "GET", "/v1/config/language", kNoBody);
}
asio::awaitable<Result<api::LanguageConfig>> Client::SetLanguageIfSource(Context ctx,
                                                                         std::string source,
                                                                         std::string language,
                                                                         std::string if_source) {
  api::languageRequest req{std::move(source), std::move(language), std::move(if_source)};
  co_return co_await Call<api::LanguageConfig>(*this, ctx, "POST", "/v1/config/language", &req);
}
asio::awaitable<Result<api::LanguageConfig>> Client::SetLanguage(Context ctx, std::string source,
                                                                 std::string language) {
  std::string no_if_source;
  co_return co_await SetLanguageIfSource(ctx, std::move(source), std::move(language),
                                         std::move(no_if_source));
}
asio::awaitable<Result<desktopimport::QTImportResult>> Client::ImportQT(Context ctx,
                                                                        std::string path) {
  api::qtImportRequest req{std::move(path)};
  co_return co_await Call<desktopimport::QTImportResult>(*this, ctx, "POST", "/v1/config/import/qt",
                                                         &req);
}

asio::awaitable<Result<state::ModeState>> Client::SetMode(Context ctx, api::modeRequest req) {
  co_return co_await Call<state::ModeState>(*this, ctx, "POST", "/v1/mode", &req);
}
asio::awaitable<Result<state::ModeState>> Client::SetSystemProxyPreference(Context ctx,
                                                                           std::string value) {
  api::proxyToggleRequest req{std::move(value)};
  co_return co_await Call<state::ModeState>(*this, ctx, "POST", "/v1/proxy/system-proxy", &req);
}
asio::awaitable<Result<state::ModeState>> Client::SetLocalNetworkPreference(Context ctx,
                                                                            std::string value) {
  api::proxyToggleRequest req{std::move(value)};
  co_return co_await Call<state::ModeState>(*this, ctx, "POST", "/v1/local-network", &req);
}
asio::awaitable<Result<state::ModeState>> Client::SetProxyLANPreference(Context ctx, bool on) {
  api::proxyToggleRequest req{on ? "on" : "off"};
  co_return co_await Call<state::ModeState>(*this, ctx, "POST", "/v1/proxy/proxy-lan", &req);
}
asio::awaitable<Result<state::ProxyListenResult>> Client::SetProxyListeners(
    Context ctx, std::vector<state::Listener> listeners) {
  api::proxyListenersRequest req{std::move(listeners)};
  co_return co_await Call<state::ProxyListenResult>(*this, ctx, "POST", "/v1/proxy/listen", &req);
}
asio::awaitable<Result<api::SystemProxyDesiredResponse>> Client::SystemProxyDesired(Context ctx) {
  co_return co_await Call<api::SystemProxyDesiredResponse>(
      *this, ctx, "GET", "/v1/proxy/system-proxy/desired", kNoBody);
}

asio::awaitable<velto::Status> Client::ReportSystemProxyAgentStatus(
    Context ctx, state::SystemProxyAgentStatus report) {
  co_return co_await CallNoReply(*this, ctx, "POST", "/v1/proxy/system-proxy/agent", &report);
}

asio::awaitable<Result<state::ProxyRepairResult>> Client::RepairProxyWithOptions(Context ctx,
                                                                                 bool force) {
  api::proxyRepairRequest req{force};
  co_return co_await Call<state::ProxyRepairResult>(*this, ctx, "POST", "/v1/proxy/repair", &req);
}

asio::awaitable<Result<state::KillSwitchStatus>> Client::KillSwitch(Context ctx) {
  co_return co_await Call<state::KillSwitchStatus>(*this, ctx, "GET", "/v1/kill-switch", kNoBody);
}
asio::awaitable<Result<state::KillSwitchStatus>> Client::SetKillSwitch(Context ctx, bool enabled) {
  api::killSwitchRequest req{enabled};
  co_return co_await Call<state::KillSwitchStatus>(*this, ctx, "POST", "/v1/kill-switch", &req);
}
asio::awaitable<Result<state::KillSwitchStatus>> Client::SetKillSwitchAllowLAN(Context ctx,
                                                                               bool enabled) {
  api::killSwitchRequest req{enabled};
  co_return co_await Call<state::KillSwitchStatus>(*this, ctx, "POST", "/v1/kill-switch/allow-lan",
                                                   &req);
}
asio::awaitable<Result<state::KillSwitchStatus>> Client::SetKillSwitchMode(Context ctx,
                                                                           std::string mode) {
  api::killSwitchModeRequest req{std::move(mode)};
  Result<state::KillSwitchStatus> r =
      co_await Call<state::KillSwitchStatus>(*this, ctx, "POST", "/v1/kill-switch/mode", &req);
  if (!r && errors::Is(r.error(), api::errControlRouteNotFound)) {
    co_return Fail(
        errors::Errorf("%w: Velto daemon is too old for kill-switch modes; update Velto CLI",
                       ErrControlRouteNotImplemented));
  }
  co_return r;
}
asio::awaitable<Result<state::KillSwitchStatus>> Client::RepairKillSwitch(Context ctx) {
  co_return co_await Call<state::KillSwitchStatus>(*this, ctx, "POST", "/v1/kill-switch/repair",
                                                   &kEmpty);
}

asio::awaitable<Result<api::SplitRulesPathResult>> Client::SplitRulesPath(Context ctx) {
  co_return co_await Call<api::SplitRulesPathResult>(*this, ctx, "GET", "/v1/split/rules/path",
                                                     kNoBody);
}

namespace {
// Go's url.QueryEscape: letters, digits and "-_.~" kept, a space as "+", the rest %XX.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}
}  // namespace

std::string SplitRulesListPath(std::string_view kind) {
  std::string path = "/v1/split/rules";
  if (!unicode::TrimSpace(kind).empty()) path += "?kind=" + QueryEscape(kind);
  return path;
}

asio::awaitable<Result<api::SplitRulesListResult>> Client::ListSplitRules(Context ctx,
                                                                          std::string kind) {
  co_return co_await Call<api::SplitRulesListResult>(*this, ctx, "GET", SplitRulesListPath(kind),
                                                     kNoBody);
}
asio::awaitable<Result<api::SplitRuleMutationResult>> Client::AddSplitRule(Context ctx,
                                                                           std::string kind,
                                                                           std::string pattern) {
  api::splitRuleRequest req{std::move(kind), std::move(pattern), ""};
  co_return co_await Call<api::SplitRuleMutationResult>(*this, ctx, "POST", "/v1/split/rules/add",
                                                        &req);
}
asio::awaitable<Result<api::SplitRuleMutationResult>> Client::RemoveSplitRule(
    Context ctx, api::splitRuleRequest req) {
  co_return co_await Call<api::SplitRuleMutationResult>(*this, ctx, "POST",
                                                        "/v1/split/rules/remove", &req);
}
asio::awaitable<Result<api::SplitRuleMutationResult>> Client::ImportSplitRules(
    Context ctx, std::string kind, std::string content) {
  api::splitRuleRequest req{std::move(kind), "", std::move(content)};
  co_return co_await Call<api::SplitRuleMutationResult>(*this, ctx, "POST",
                                                        "/v1/split/rules/import", &req);
}
asio::awaitable<Result<api::SplitRulesReloadResult>> Client::ReloadSplitRules(Context ctx) {
  co_return co_await Call<api::SplitRulesReloadResult>(*this, ctx, "POST", "/v1/split/rules/reload",
                                                       kNoBody);
}
asio::awaitable<Result<api::SplitReloadResult>> Client::ReloadSplit(Context ctx) {
  co_return co_await Call<api::SplitReloadResult>(*this, ctx, "POST", "/v1/split/reload", kNoBody);
}
asio::awaitable<Result<api::SplitDNSStatusResult>> Client::SplitDNSStatus(Context ctx) {
  co_return co_await Call<api::SplitDNSStatusResult>(*this, ctx, "GET", "/v1/split/dns", kNoBody);
}
asio::awaitable<Result<api::SplitDNSMutationResult>> Client::SetSplitDNSLocal(
    Context ctx, std::vector<std::string> servers) {
  api::splitDNSLocalRequest req{std::move(servers)};
  co_return co_await Call<api::SplitDNSMutationResult>(*this, ctx, "POST", "/v1/split/dns/local",
                                                       &req);
}
asio::awaitable<Result<api::SplitDNSMutationResult>> Client::ClearSplitDNSLocal(Context ctx) {
  co_return co_await Call<api::SplitDNSMutationResult>(*this, ctx, "DELETE", "/v1/split/dns/local",
                                                       kNoBody);
}
asio::awaitable<Result<api::SplitDNSMutationResult>> Client::SetSplitDNSPolicy(Context ctx,
                                                                               std::string policy) {
  api::splitDNSPolicyRequest req{std::move(policy)};
  co_return co_await Call<api::SplitDNSMutationResult>(*this, ctx, "POST", "/v1/split/dns/policy",
                                                       &req);
}
asio::awaitable<Result<api::SplitDNSMutationResult>> Client::SetSplitDNSFakeIP(Context ctx,
                                                                               bool enabled) {
  api::splitDNSFakeIPRequest req{enabled};
  co_return co_await Call<api::SplitDNSMutationResult>(*this, ctx, "POST", "/v1/split/dns/fake-ip",
                                                       &req);
}
asio::awaitable<Result<api::SplitDNSMutationResult>> Client::ResetSplitDNS(Context ctx) {
  co_return co_await Call<api::SplitDNSMutationResult>(*this, ctx, "POST", "/v1/split/dns/reset",
                                                       kNoBody);
}

asio::awaitable<Result<state::DoctorReport>> Client::Doctor(Context ctx) {
  co_return co_await Call<state::DoctorReport>(*this, ctx, "POST", "/v1/doctor", &kEmpty);
}
asio::awaitable<Result<state::TraceDecision>> Client::Trace(Context ctx, std::string target) {
  api::traceRequest req{std::move(target)};
  co_return co_await Call<state::TraceDecision>(*this, ctx, "POST", "/v1/trace", &req);
}
asio::awaitable<Result<state::ControlPlaneHelperRepairResult>> Client::RepairControlPlaneHelper(
    Context ctx) {
  co_return co_await Call<state::ControlPlaneHelperRepairResult>(
      *this, ctx, "POST", "/v1/control-plane/helper/repair", kNoBody);
}
asio::awaitable<Result<state::VPNRepairResult>> Client::RepairVPN(Context ctx) {
  co_return co_await Call<state::VPNRepairResult>(*this, ctx, "POST", "/v1/vpn/repair", kNoBody);
}
asio::awaitable<Result<std::vector<state::LogEntry>>> Client::Logs(Context ctx) {
  co_return co_await Call<std::vector<state::LogEntry>>(*this, ctx, "GET", "/v1/logs/stream",
                                                        kNoBody);
}
asio::awaitable<Result<state::LogClearResult>> Client::ClearLogs(Context ctx) {
  co_return co_await Call<state::LogClearResult>(*this, ctx, "POST", "/v1/logs/clear", &kEmpty);
}
asio::awaitable<Result<state::DiagnosticLogConfig>> Client::DiagnosticsLog(Context ctx) {
  co_return co_await Call<state::DiagnosticLogConfig>(*this, ctx, "GET", "/v1/logs/diagnostics",
                                                      kNoBody);
}
asio::awaitable<Result<state::DiagnosticLogConfig>> Client::SetDiagnosticsLog(
    Context ctx, std::string level, std::vector<std::string> categories, Duration ttl) {
  api::diagnosticLogRequest req;
  req.Level = std::move(level);
  req.Categories = std::move(categories);
  req.TTLSeconds = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
  co_return co_await Call<state::DiagnosticLogConfig>(*this, ctx, "POST", "/v1/logs/diagnostics",
                                                      &req);
}
asio::awaitable<Result<state::DiagnosticLogConfig>> Client::ResetDiagnosticsLog(Context ctx) {
  api::diagnosticLogRequest req;
  req.Reset = true;
  co_return co_await Call<state::DiagnosticLogConfig>(*this, ctx, "POST", "/v1/logs/diagnostics",
                                                      &req);
}
asio::awaitable<Result<state::UpdateStatus>> Client::CheckUpdate(Context ctx) {
  co_return co_await Call<state::UpdateStatus>(*this, ctx, "POST", "/v1/update/check", &kEmpty);
}
asio::awaitable<Result<state::RuntimeMetricsStatus>> Client::RuntimeMetrics(Context ctx) {
  co_return co_await Call<state::RuntimeMetricsStatus>(
      *this, ctx, "GET", "/v1/diagnostics/runtime/metrics", kNoBody);
}
asio::awaitable<Result<state::HeapProfileResult>> Client::HeapProfile(Context ctx, bool gc) {
  api::heapProfileRequest req{gc};
  co_return co_await Call<state::HeapProfileResult>(
      *this, ctx, "POST", "/v1/diagnostics/runtime/heap-profile", &req);
}
asio::awaitable<velto::Status> Client::Restart(Context ctx) {
  co_return co_await CallNoReply(*this, ctx, "POST", "/internal/restart", &kEmpty);
}
asio::awaitable<velto::Status> Client::Shutdown(Context ctx) {
  co_return co_await CallNoReply(*this, ctx, "POST", "/internal/shutdown", &kEmpty);
}

}  // namespace velto::control::client
