// The test backend: an HTTPS stand-in of the service backend on loopback (written in Python,
// tests/support/testbackend/testbackend.py), started once per fixture.
//
//   auto backend = TestBackend::Start({.https_listeners = 2, .script = R"({"routes": ...})"});
//   ASSERT_TRUE(backend) << backend.error().Message();
//   // Trust (*backend)->ca_path(); resolve (*backend)->Host(i) to 127.0.0.1 and use
//   // (*backend)->BaseURL(i) as the i-th base URL.
//   auto log = (*backend)->Requests("login");
//
// Each start makes a fresh CA and server certificate (for api1.velto.test ... and
// *.velto.test, 127.0.0.1 and ::1) in a temporary directory, so nothing secret is kept in the
// tree. The backend serves every route on every listener; scripts (see script.py for the rule
// keys) change what a route answers. The backend process ends with this object, and also when
// the test process dies (it watches its stdin).
//
// Not thread-safe: use one TestBackend from one thread (the process it drives is concurrent).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "support/test_support.h"

namespace velto::testing {

class NetNamespace;

struct TestBackendOptions {
  int https_listeners = 2;     // https0, https1, ...: one per base URL
  int plain_listeners = 1;     // plain0, ...: a WireGuard node's management endpoint
  bool ipv6_listener = false;  // one more HTTPS listener, on [::1], after the others
  std::string script;          // a script applied before the listeners open; empty for none
  std::string seal_key_hex;    // 32 hex digits; empty lets the backend draw a random key
  std::vector<std::string> extra_hosts;  // more DNS names for the server certificate
  // The veltosocks node that connect replies name ("host:port", its public key as 64 hex
  // digits); empty: 127.0.0.1:8388 with a key drawn at start (no node answers there).
  std::string veltosocks_node;
  std::string veltosocks_public_key_hex;
  // The DNS servers and the `ipv6` flag of veltosocks connect replies; empty: 1.1.1.1 and
  // 8.8.8.8, and false.
  std::vector<std::string> veltosocks_dns;
  bool veltosocks_ipv6 = false;
  // The WireGuard node that WGVPN connect replies name: its server addresses in order, its port
  // and public key (base64), and the wireguard-go interfaces (one per server, all holding the
  // node's key) on which a peer registration runs `wg set <if> peer <key> allowed-ips ...`
  // before it answers. Empty: 127.0.0.1:51820 with a key drawn at start, and no registration.
  std::vector<std::string> wireguard_servers;
  uint16_t wireguard_port = 51820;
  std::string wireguard_public_key;
  std::vector<std::string> wireguard_interfaces;
  // Where the HTTPS listeners listen (the first on first_https_port unless it is 0), and the
  // namespace the backend runs in. A backend in a namespace takes its script at start only: its
  // control listener is on that namespace's loopback, out of the test's reach.
  std::string listen_host = "127.0.0.1";
  uint16_t first_https_port = 0;
  const NetNamespace* netns = nullptr;
  // When set, the backend logs every request it serves, and its standard error goes to this
  // file (appended), so a kept run keeps it.
  std::filesystem::path log_file;
};

// One request as the backend received it.
struct BackendRequest {
  int64_t seq = 0;
  std::string listener;  // "https0", "plain0", ...
  std::string scheme;    // "https" or "http"
  std::string route;     // the route name ("login", "connect", ...); empty for unknown paths
  std::string method;
  std::string path;                               // raw, as sent (percent escapes kept)
  std::string query;                              // raw, without the "?"
  std::vector<std::vector<std::string>> headers;  // [name, value] as sent, in order
  std::string body;
  std::string sni;  // the TLS server name the client sent; empty for none or plain HTTP

  // The first value of the header `name` (letter case ignored); nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const;
  // How many times the header `name` occurs.
  size_t HeaderCount(std::string_view name) const;

  static constexpr auto kFields = std::tuple{json::Field{"seq", &BackendRequest::seq},
                                             json::Field{"listener", &BackendRequest::listener},
                                             json::Field{"scheme", &BackendRequest::scheme},
                                             json::Field{"route", &BackendRequest::route},
                                             json::Field{"method", &BackendRequest::method},
                                             json::Field{"path", &BackendRequest::path},
                                             json::Field{"query", &BackendRequest::query},
                                             json::Field{"headers", &BackendRequest::headers},
                                             json::Field{"body", &BackendRequest::body},
                                             json::Field{"sni", &BackendRequest::sni}};
};

class TestBackend {
 public:
  static Result<std::unique_ptr<TestBackend>> Start(const TestBackendOptions& options = {});
  ~TestBackend();
  TestBackend(const TestBackend&) = delete;
  TestBackend& operator=(const TestBackend&) = delete;

  // The CA certificate (PEM) to give the client as its only trust anchor.
  const std::filesystem::path& ca_path() const { return ca_path_; }
  // Ports of the HTTPS listeners (the [::1] one last when asked for), the plain listeners and
  // the control listener, all on loopback.
  const std::vector<uint16_t>& https_ports() const { return https_ports_; }
  const std::vector<uint16_t>& plain_ports() const { return plain_ports_; }
  uint16_t control_port() const { return control_port_; }
  // The sealing key of node connect data and the domain directory, as 32 hex digits.
  const std::string& seal_key_hex() const { return seal_key_hex_; }

  // "api<i+1>.velto.test": the host name that stands for the i-th HTTPS listener.
  static std::string Host(size_t i);
  // "https://api<i+1>.velto.test:<port of https listener i>".
  std::string BaseURL(size_t i) const;
  // The domain directory outside the backend: "https://dir.velto.test:<port of https0>/
  // api-domains.json" (every listener serves it; the name only has to be resolved).
  std::string DirectoryURL() const;
  // "http://127.0.0.1:<port of plain listener i>".
  std::string PlainURL(size_t i) const;

  // Replaces the script (a JSON text {"routes": {...}}); a script the backend refuses fails
  // with its reason and leaves the old one in force.
  Status SetScript(std::string_view script_json);
  // The requests received so far, oldest first; only those of `route` when it is not empty.
  Result<std::vector<BackendRequest>> Requests(std::string_view route = {}) const;
  Status ClearRequests();

 private:
  TestBackend() = default;
  Result<std::string> Control(std::string_view method, std::string_view target,
                              std::string_view body, int want_status) const;

  TempDir dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;  // the backend's stdin: closing it ends the backend
  std::filesystem::path ca_path_;
  std::vector<uint16_t> https_ports_;
  std::vector<uint16_t> plain_ports_;
  uint16_t control_port_ = 0;
  std::string seal_key_hex_;
};

}  // namespace velto::testing
