/*
 * Runs the Python backend as a child process and talks to it over pipes and a control port. Start
 * turns the options into command-line flags, spawns the child and blocks until it prints one JSON
 * line, whose ports, CA path and sealing key feed the accessors and URL builders. SetScript,
 * Requests and ClearRequests go through Control, which opens a new connection for each exchange.
 * The destructor ends the child by closing its stdin, so that descriptor has to stay open while
 * the backend is in use.
 */
#include "support/testbackend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/format.h"
#include "base/hex.h"
#include "base/unicode.h"
#include "support/child_process.h"
#include "support/netns.h"

extern char** environ;

namespace velto::testing {
namespace {

constexpr auto kReadyTimeout = std::chrono::seconds(30);
constexpr int kControlTimeoutSeconds = 30;

// The JSON line Start waits for. kFields ties each key to its member; the ports arrive as int64_t
// and Start narrows them to uint16_t.
struct ReadyLine {
  bool ready = false;
  std::string ca;
  std::vector<int64_t> https;
  std::vector<int64_t> plain;
  int64_t control = 0;
  std::string seal_key;
  static constexpr auto kFields = std::tuple{
      json::Field{"ready", &ReadyLine::ready},     json::Field{"ca", &ReadyLine::ca},
      json::Field{"https", &ReadyLine::https},     json::Field{"plain", &ReadyLine::plain},
      json::Field{"control", &ReadyLine::control}, json::Field{"seal_key", &ReadyLine::seal_key}};
};

struct RequestLog {
  std::vector<BackendRequest> requests;
  static constexpr auto kFields = std::tuple{json::Field{"requests", &RequestLog::requests}};
};

// Reads one line from fd within the deadline; the line without its newline.
Result<std::string> ReadLine(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  for (;;) {
    // The remaining time is computed anew on each pass, so interrupted polls or bytes that trickle
    // in cannot stretch the wait past the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(errors::New("test backend: no ready line in time"));
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("test backend: poll"));
    // A poll that timed out is not reported here: the next pass finds no time left and returns the
    // error.
    if (n == 0) continue;
    char c;
    ssize_t r = read(fd, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(SysError("test backend: read"));
    if (r == 0)
      return Fail(errors::Errorf("test backend exited before it was ready (read %q)", line));
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// Percent-encodes every byte except letters, digits and "-_.~", so a route cannot break out of its
// query value: "a&b" becomes "a%26b".
std::string URLEscape(std::string_view s) {
  std::string out;
  // Unsigned, because isalnum is undefined for the negative values a signed char gives for bytes
  // above 127.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      hex::AppendByte(out, c, hex::kUpper);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> BackendRequest::Header(std::string_view name) const {
  for (const auto& h : headers) {
    // Entries that are not a [name, value] pair are skipped, which also keeps h[1] in range.
    if (h.size() == 2 && unicode::EqualFold(h[0], name)) return h[1];
  }
  return std::nullopt;
}

size_t BackendRequest::HeaderCount(std::string_view name) const {
  size_t n = 0;
  for (const auto& h : headers) n += h.size() == 2 && unicode::EqualFold(h[0], name);
  return n;
}

Result<std::unique_ptr<TestBackend>> TestBackend::Start(const TestBackendOptions& options) {
  std::unique_ptr<TestBackend> b(new TestBackend());
  std::vector<std::string> argv = {
      "/usr/bin/python3", (SourceDir() / "tests/support/testbackend/testbackend.py").string(),
      "--cert-dir", (b->dir_.path() / "certs").string(), "--exit-on-stdin-eof"};
  for (int i = 0; i < options.https_listeners; ++i) {
    // Port 0 lets the kernel pick a free port, which the ready line then reports. A fixed port
    // goes to the first listener alone, as they all share one host: with first_https_port 8443 and
    // three listeners the ports asked for are 8443, 0 and 0.
    const int port = i == 0 ? options.first_https_port : 0;
    const std::string& h = options.listen_host;
    const std::string host = h.find(':') != std::string::npos ? "[" + h + "]" : h;
    argv.insert(argv.end(), {"--listen", Sprintf("%s:%d", host, port)});
  }
  if (options.ipv6_listener) argv.insert(argv.end(), {"--listen", "[::1]:0"});
  for (int i = 0; i < options.plain_listeners; ++i) {
    argv.insert(argv.end(), {"--plain-listen", "127.0.0.1:0"});
  }
  if (!options.script.empty()) {
    // The script file lies in the backend's own TempDir, so it lasts as long as b and goes with
    // it.
    auto path = b->dir_.path() / "script.json";
    WriteFile(path, options.script);
    argv.insert(argv.end(), {"--script", path.string()});
  }
  if (!options.seal_key_hex.empty()) argv.insert(argv.end(), {"--seal-key", options.seal_key_hex});
  for (const auto& h : options.extra_hosts) argv.insert(argv.end(), {"--host", h});
  if (!options.veltosocks_node.empty()) {
    argv.insert(argv.end(), {"--veltosocks-node", options.veltosocks_node});
  }
  for (const std::string& d : options.veltosocks_dns)
    argv.insert(argv.end(), {"--veltosocks-dns", d});
  if (options.veltosocks_ipv6) argv.push_back("--veltosocks-ipv6");
  if (!options.veltosocks_public_key_hex.empty()) {
    argv.insert(argv.end(), {"--veltosocks-public-key", options.veltosocks_public_key_hex});
  }
  for (const std::string& server : options.wireguard_servers) {
    argv.insert(argv.end(), {"--wg-server", server});
  }
  // The port has a nonzero default, so it cannot show whether WireGuard was asked for; a named
  // server or interface does.
  if (!options.wireguard_servers.empty() || !options.wireguard_interfaces.empty()) {
    argv.insert(argv.end(), {"--wg-port", std::to_string(options.wireguard_port)});
  }
  if (!options.wireguard_public_key.empty()) {
    argv.insert(argv.end(), {"--wg-public-key", options.wireguard_public_key});
  }
  for (const std::string& ifname : options.wireguard_interfaces) {
    argv.insert(argv.end(), {"--wg-interface", ifname});
  }

  if (!options.log_file.empty()) argv.push_back("--verbose");
  // Wrapping comes after the last flag is added, so the whole command runs in the namespace.
  // Unwrapped, argv starts with an absolute path and needs no search.
  if (options.netns != nullptr) argv = options.netns->Wrap(std::move(argv));
  Result<PipedChild> child =
      SpawnPiped(argv, /*search_path=*/options.netns != nullptr, options.log_file);
  if (!child) return Fail(errors::Errorf("test backend: %w", child.error()));
  // The pid and stdin go into b before the ready line is read: each failure return below destroys
  // b, whose destructor then ends and reaps the child.
  b->pid_ = child->pid;
  b->stdin_fd_ = child->stdin_fd;
  const int out_fd = child->stdout_fd;

  auto line = ReadLine(out_fd, std::chrono::steady_clock::now() + kReadyTimeout);
  // The ready line is all that is read from the child's output, so the descriptor is closed here
  // for success and failure alike.
  close(out_fd);
  if (!line) return Fail(line.error());
  ReadyLine ready;
  if (auto st = json::Unmarshal(*line, ready); !st) {
    return Fail(errors::Errorf("test backend: bad ready line %q: %w", *line, st.error()));
  }
  if (!ready.ready) return Fail(errors::Errorf("test backend: not ready: %q", *line));
  b->ca_path_ = ready.ca;
  for (auto p : ready.https) b->https_ports_.push_back(static_cast<uint16_t>(p));
  for (auto p : ready.plain) b->plain_ports_.push_back(static_cast<uint16_t>(p));
  b->control_port_ = static_cast<uint16_t>(ready.control);
  b->seal_key_hex_ = ready.seal_key;
  return b;
}

TestBackend::~TestBackend() {
  // Closing stdin comes first because its end is the child's signal to exit; waiting first would
  // use up the whole timeout. Both guards cover a Start that failed before the spawn. dir_ is
  // destroyed after this body, so the certificates outlast the process.
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) WaitExit(pid_, std::chrono::seconds(10));  // kills it when it lingers
}

std::string TestBackend::Host(size_t i) { return Sprintf("api%d.velto.test", i + 1); }

std::string TestBackend::BaseURL(size_t i) const {
  // Host numbers from 1 while ports are indexed from 0, so BaseURL(0) pairs api1 with the first
  // port. An index without a listener makes at() throw std::out_of_range.
  return Sprintf("https://%s:%d", Host(i), https_ports_.at(i));
}

std::string TestBackend::DirectoryURL() const {
  return Sprintf("https://dir.velto.test:%d/api-domains.json", https_ports_.at(0));
}

std::string TestBackend::PlainURL(size_t i) const {
  return Sprintf("http://127.0.0.1:%d", plain_ports_.at(i));
}

Status TestBackend::SetScript(std::string_view script_json) {
  auto r = Control("POST", "/__control/script", script_json, 204);
  if (!r) return Fail(r.error());
  return {};
}

Result<std::vector<BackendRequest>> TestBackend::Requests(std::string_view route) const {
  std::string target = "/__control/requests";
  if (!route.empty()) target += "?route=" + URLEscape(route);
  auto body = Control("GET", target, {}, 200);
  if (!body) return Fail(body.error());
  RequestLog log;
  if (auto st = json::Unmarshal(*body, log); !st) {
    return Fail(errors::Errorf("test backend: bad request log: %w", st.error()));
  }
  return std::move(log.requests);
}

Status TestBackend::ClearRequests() {
  auto r = Control("DELETE", "/__control/requests", {}, 204);
  if (!r) return Fail(r.error());
  return {};
}

// One blocking HTTP/1.1 exchange with the control listener (plain HTTP on loopback, so no TLS
// is needed here); the reply body when the status is `want_status`.
Result<std::string> TestBackend::Control(std::string_view method, std::string_view target,
                                         std::string_view body, int want_status) const {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SysError("test backend control: socket"));
  // Closes the socket on every return. The returned error is built before this destructor runs, so
  // close cannot change the errno that SysError reads.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  // The limit holds for each blocking send or recv, not for the whole exchange. One that expires
  // fails with EAGAIN and comes back as an error instead of hanging the test.
  timeval tv{kControlTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(control_port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(SysError("test backend control: connect"));
  }
  std::string req = Sprintf(
      "%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n"
      "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n",
      method, target, control_port_, body.size());
  req.append(body);
  // send may take only part of the request, so off advances by what was accepted until nothing is
  // left.
  for (size_t off = 0; off < req.size();) {
    // MSG_NOSIGNAL turns a connection closed by the backend into an EPIPE error; otherwise SIGPIPE
    // would by default kill the test process.
    ssize_t n = send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(SysError("test backend control: send"));
    off += static_cast<size_t>(n);
  }
  std::string reply;
  char buf[16384];
  // The request asks for "Connection: close", so the end of the stream marks the end of the reply
  // and its Content-Length is not parsed.
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("test backend control: recv"));
    if (n == 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  // "HTTP/1.1 204 No Content\r\n...\r\n\r\nbody"; the server closes after one exchange.
  size_t sp = reply.find(' ');
  size_t head_end = reply.find("\r\n\r\n");
  if (sp == std::string::npos || head_end == std::string::npos) {
    return Fail(errors::Errorf("test backend control: malformed reply %q", reply));
  }
  // For "HTTP/1.1 204 No Content" the first space is at index 8, so atoi starts at index 9 and
  // stops at the next space, giving 204.
  int status = std::atoi(reply.c_str() + sp + 1);
  std::string payload = reply.substr(head_end + 4);
  // Any other status is an error that carries the payload, so the backend's own reason for a
  // refusal reaches the caller.
  if (status != want_status) {
    return Fail(errors::Errorf("test backend control %s %s: status %d: %s", method, target, status,
                               payload));
  }
  return payload;
}

}  // namespace velto::testing
