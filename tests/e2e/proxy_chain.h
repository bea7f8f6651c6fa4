// The whole proxy chain on one machine, nothing outside it: the test backend, the v36 test node
// and `velto daemon` in the harness's namespace; the command line, as a user types it, stores the
// transport, sets the listeners and the backend's base URL, signs in, waits for the catalog and
// connects a node; curl fetches a page through the local SOCKS5 and HTTP proxy, and the PAC from
// its stored port, which node runs to the proxy; the command line disconnects and the daemon
// stops. `scripts/try` runs it with its steps printed, the E2EProxyChain test runs it under
// ctest. With `connectStartsDaemon` nobody starts the daemon: the commands before the connect
// work on the state file, `velto connect` starts it and `velto stop` stops it.
//
//   DaemonHarness h;
//   ProxyChainOptions o;
//   o.out = &std::cout;                      // one line per step, the status and both pages
//   ProxyChainResult r = RunProxyChain(h, o);
//   if (r.err) { ... r.step, r.logTail ... }
//
// The options say what the chain does; a later part of the chain comes in as an option, so every
// run of it (the script's, the test's) goes through the same steps.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "apiutil/settings.h"
#include "daemon_harness.h"
#include "pac_check.h"
#include "support/hex.h"
#include "support/testbackend.h"
#include "support/v36_node_args.h"

namespace velto::e2e {

struct ProxyChainOptions {
  std::ostream* out = nullptr;  // the step lines; none: quiet
  std::string page = "hello through the velto proxy chain\n";
  std::string user = "alice@velto.test";
  std::string password = "alice-password-1";
  std::string nodeID = "101";  // a veltosocks node of the test backend's catalog
  // Stops the test node before the fetch: the chain must then fail at the fetch step.
  bool stopNodeBeforeFetch = false;
  // Stops the daemon while the node is connected, in place of the disconnect.
  bool stopWhileConnected = false;
  // The test backend's script (see tests/support/testbackend/script.py); empty: none.
  std::string backendScript;
  // Fetches the PAC from the port the status reports and has node run it: the page must go to
  // the proxy listener.
  bool checkPAC = true;
  // Steps run once signed in with the catalog held, before the connect (name, action); an error
  // ends the chain at that step.
  std::vector<std::pair<std::string, std::function<Error(DaemonHarness&)>>> whileSignedIn;
  // Steps run after the fetch and before the disconnect (name, action); an error ends the chain
  // at that step.
  std::vector<std::pair<std::string, std::function<Error(DaemonHarness&)>>> whileConnected;
  // The chain's control steps done by another client (the desktop program's functions); an
  // unset one is the command line's.
  std::function<Error(DaemonHarness&)> login, catalogHoldsNode, connect, disconnect;
  // No daemon until `velto connect <nodeID>` starts one; `velto stop` ends it.
  bool connectStartsDaemon = false;
};

struct ProxyChainResult {
  Error err;            // none: every step passed
  std::string step;     // the failing step's name
  std::string logTail;  // the end of the failing step's log
  std::string status;   // `velto status` while connected
  std::string socksPage, httpPage;
  std::string pacDecision;  // FindProxyForURL("http://page.test/", "page.test") of the PAC
  std::chrono::milliseconds stopTook{0};  // the daemon's stop, SIGTERM to its exit
};

namespace chain_detail {

inline std::string Tail(const std::string& text, size_t lines = 30) {
  size_t at = text.size();
  if (at > 0 && text[at - 1] == '\n') --at;  // the last line's own newline
  for (size_t n = 0; n < lines; ++n) {
    if (at == 0) return text;
    size_t nl = text.rfind('\n', at - 1);
    if (nl == std::string::npos) return text;
    at = nl;
  }
  return text.substr(at + 1);
}

inline int StatusOf(const std::string& reply) {
  size_t at = reply.rfind("HTTP/1.1 ");
  return at == std::string::npos ? 0 : std::atoi(reply.c_str() + at + 9);
}

inline std::string BodyOf(const std::string& reply) {
  size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? reply : reply.substr(at + 4);
}

// A string member of a flat JSON text ("key":"value"), or empty.
inline std::string StringMember(const std::string& json, const std::string& key) {
  const std::string open = "\"" + key + "\":\"";
  size_t at = json.find(open);
  if (at == std::string::npos) return "";
  at += open.size();
  return json.substr(at, json.find('"', at) - at);
}

// The steps of a chain: each printed with its number, the first failure kept with its name and
// its log's tail (later steps are then skipped), and the command line's commands as a user types
// them in the harness's namespace.
class ChainSteps {
 public:
  ChainSteps(DaemonHarness& h, std::ostream* out, Error& err, std::string& step,
             std::string& log_tail)
      : h_(h), out_(out), err_(err), step_(step), log_tail_(log_tail) {}
  void Say(const std::string& line) {
    if (out_ != nullptr) *out_ << line << std::endl;
  }
  bool Run(const std::string& name, const std::function<Error()>& action,
           const std::function<std::string()>& log) {
    if (err_) return false;
    Say("step " + std::to_string(++n_) + ": " + name);
    if (Error err = action()) {
      err_ = err;
      step_ = name;
      log_tail_ = log ? Tail(log()) : std::string();
      Say("FAILED at step " + std::to_string(n_) + " (" + name + "): " + err.Message());
      if (!log_tail_.empty()) Say("--- log tail ---\n" + log_tail_ + "--- end of log ---");
      return false;
    }
    return true;
  }
  // A command of the command line that must exit 0; its output, when asked for.
  Error Velto(const std::vector<std::string>& words, std::string* out = nullptr,
              const std::string& input = "") {
    std::vector<std::string> argv{VeltoBinary()};
    argv.insert(argv.end(), words.begin(), words.end());
    RunOutcome got = input.empty() ? h_.InNamespace(argv) : h_.InNamespaceWithInput(argv, input);
    if (out != nullptr) *out = got.out;
    if (got.code != 0) {
      return Error::New("velto " + words[0] + " exited " + std::to_string(got.code) + ": " +
                        got.err + got.out);
    }
    return {};
  }

 private:
  DaemonHarness& h_;
  std::ostream* out_;
  Error& err_;
  std::string& step_;
  std::string& log_tail_;
  int n_ = 0;
};

}  // namespace chain_detail

// Runs the chain; stops at the first failing step. What it started the harness stops.
inline ProxyChainResult RunProxyChain(DaemonHarness& h, const ProxyChainOptions& o) {
  using chain_detail::BodyOf;
  using chain_detail::StatusOf;
  using chain_detail::Tail;
  ProxyChainResult r;
  std::unique_ptr<velto::testing::TestBackend> backend;
  chain_detail::ChainSteps steps(h, o.out, r.err, r.step, r.logTail);
  auto daemon_log = [&] { return h.DaemonLogFile() + h.DaemonLog(); };

  steps.Run(
      "private network namespace and folders", [&] { return h.Prepare(); }, nullptr);
  steps.Run(
      "velto mode proxy (no daemon: the stored transport)",
      [&] {
        return steps.Velto({"mode", "proxy"});
      },
      nullptr);
  steps.Run(
      "HTTP server with the page",
      [&] {
        return h.StartHTTP({{"index.html", o.page}});
      },
      [&] { return velto::testing::ReadFile(h.logDir() / "http.log"); });
  steps.Run(
      "v36 test node mapping page.test to the HTTP server",
      [&] { return h.StartNode({"page.test=" + std::to_string(h.httpPort())}); }, nullptr);
  steps.Run(
      "test backend (a test CA made now, the catalog's nodes on the test node)",
      [&]() -> Error {
        auto b = velto::testing::TestBackend::Start(
            {.https_listeners = 1,
             .plain_listeners = 0,
             .script = o.backendScript,
             .seal_key_hex = std::string(apiutil::kNodeDataKeyHex),
             .veltosocks_node = "127.0.0.1:" + std::to_string(h.nodePort()),
             .veltosocks_public_key_hex = velto::testing::Hex(velto::testing::NodeKey().public_key),
             .netns = &h.ns(),
             .log_file = h.logDir() / "backend.log"});
        if (!b) return b.error();
        backend = std::move(*b);
        h.SetEnv("SSL_CERT_FILE", backend->ca_path().string());
        return {};
      },
      nullptr);
  const std::string base_url =
      backend ? "https://127.0.0.1:" + std::to_string(backend->https_ports()[0]) : "";
  if (!o.connectStartsDaemon) {
    steps.Run(
        "velto daemon (user daemon, SSL_CERT_FILE names the test CA)",
        [&] { return h.StartDaemon(); }, daemon_log);
  }
  steps.Run(
      "velto proxy listen " + h.listen(),
      [&] {
        return steps.Velto({"proxy", "listen", h.listen()});
      },
      daemon_log);
  steps.Run(
      "velto config api-url " + base_url,
      [&] {
        return steps.Velto({"config", "api-url", base_url});
      },
      daemon_log);
  steps.Run(
      "velto login --username " + o.user + " --password-stdin",
      [&] {
        if (o.login) return o.login(h);
        return steps.Velto({"login", "--username", o.user, "--password-stdin"}, nullptr,
                           o.password + "\n");
      },
      daemon_log);
  // The node list's line of a node: its ID in brackets.
  const std::string listed = "[" + o.nodeID + "]";
  if (o.connectStartsDaemon && !o.catalogHoldsNode) {
    steps.Run(
        "velto node refresh",
        [&] {
          return steps.Velto({"node", "refresh"});
        },
        nullptr);
    steps.Run(
        "velto node list (lists node " + o.nodeID + ")",
        [&]() -> Error {
          std::string list;
          if (Error err = steps.Velto({"node", "list"}, &list)) return err;
          steps.Say(list);
          return list.find(listed) != std::string::npos
                     ? Error()
                     : Error::New("node " + o.nodeID + " not listed");
        },
        nullptr);
  } else {
    steps.Run(
        "velto node list until it lists node " + o.nodeID,
        [&]() -> Error {
          if (o.catalogHoldsNode) return o.catalogHoldsNode(h);
          std::string list;
          bool seen = velto::testing::Eventually(
              [&] {
                return !steps.Velto({"node", "list"}, &list) &&
                       list.find(listed) != std::string::npos;
              },
              std::chrono::seconds(60));
          return seen ? Error()
                      : Error::New("the node list never held node " + o.nodeID + ":\n" + list);
        },
        daemon_log);
  }
  for (const auto& [name, action] : o.whileSignedIn) {
    steps.Run(
        name, [&] { return action(h); }, daemon_log);
  }
  // Without a daemon the selector form (a positive number is an exact node); with the harness's
  // daemon the node form.
  const std::vector<std::string> connect_words =
      o.connectStartsDaemon ? std::vector<std::string>{"connect", o.nodeID}
                            : std::vector<std::string>{"connect", "--node", o.nodeID};
  std::string connect_line = "velto";
  for (const std::string& w : connect_words) connect_line += " " + w;
  pid_t started = -1;  // the daemon `velto connect` started
  steps.Run(
      connect_line + (o.connectStartsDaemon ? " (starts velto daemon)" : ""),
      [&]() -> Error {
        if (o.connect) return o.connect(h);
        std::string out;
        if (Error err = steps.Velto(connect_words, &out)) return err;
        steps.Say(out);
        if (out.find("connected via") == std::string::npos) return Error::New("no action line");
        if (o.connectStartsDaemon) {
          // The daemon the command started: found by the pid its status reports.
          std::string json;
          if (Error err = steps.Velto({"status", "--json"}, &json)) return err;
          const size_t at = json.find("\"daemon_pid\": ");
          if (at == std::string::npos) return Error::New("no daemon_pid in " + json);
          started = std::atoi(json.c_str() + at + 14);
          h.AdoptDaemon(started);
        }
        return {};
      },
      daemon_log);
  steps.Run(
      "velto status",
      [&]() -> Error {
        RunOutcome st = h.InNamespace({VeltoBinary(), "status"});
        r.status = st.out;
        steps.Say(st.out);
        if (st.code != 0) return Error::New("velto status exited " + std::to_string(st.code));
        return {};
      },
      daemon_log);
  if (o.stopNodeBeforeFetch) {
    steps.Run(
        "stop the test node",
        [&] {
          h.StopNode();
          return Error();
        },
        nullptr);
  }
  auto fetch = [&](const std::string& how, std::string& page) -> Error {
    RunOutcome got =
        h.InNamespace({"curl", "-sS", "--max-time", "20", how, h.listen(), "http://page.test/"});
    page = got.out;
    steps.Say(page);
    if (got.code != 0)
      return Error::New("curl " + how + " exited " + std::to_string(got.code) + ": " + got.err);
    if (page != o.page) return Error::New("curl " + how + " fetched another page");
    return {};
  };
  steps.Run(
      "curl --socks5-hostname " + h.listen() + " http://page.test/",
      [&] { return fetch("--socks5-hostname", r.socksPage); }, daemon_log);
  steps.Run(
      "curl -x " + h.listen() + " http://page.test/", [&] { return fetch("-x", r.httpPage); },
      daemon_log);
  if (o.checkPAC) {
    steps.Run(
        "curl the PAC from the stored pac_port; node: FindProxyForURL(\"http://page.test/\")",
        [&]() -> Error {
          Error err = PACNamesTheProxy(h, &r.pacDecision);
          steps.Say(r.pacDecision);
          return err;
        },
        daemon_log);
  }
  for (const auto& [name, action] : o.whileConnected) {
    steps.Run(
        name, [&] { return action(h); }, daemon_log);
  }
  auto stop = [&]() -> Error {
    const auto t0 = std::chrono::steady_clock::now();
    const int code = h.StopDaemon();
    r.stopTook = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
    if (code != 0) return Error::New("velto daemon exited " + std::to_string(code));
    return {};
  };
  if (o.stopWhileConnected) {
    steps.Run("stop velto daemon with the node connected", stop, daemon_log);
  } else {
    steps.Run(
        "velto disconnect",
        [&]() -> Error {
          if (o.disconnect) return o.disconnect(h);
          std::string out;
          if (Error err = steps.Velto({"disconnect"}, &out)) return err;
          if (!out.starts_with("disconnected\n"))
            return Error::New("velto disconnect printed " + out);
          return {};
        },
        daemon_log);
    steps.Run(
        "velto status",
        [&]() -> Error {
          RunOutcome st = h.InNamespace({VeltoBinary(), "status"});
          steps.Say(st.out);
          if (st.code != 0) return Error::New("velto status exited " + std::to_string(st.code));
          return {};
        },
        daemon_log);
    if (o.connectStartsDaemon) {
      steps.Run(
          "velto stop (no daemon process left)",
          [&]() -> Error {
            std::string out;
            if (Error err = steps.Velto({"stop"}, &out)) return err;
            if (out != "daemon stopped\n") return Error::New("velto stop printed " + out);
            // The daemon's process ends once it has closed everything.
            if (!velto::testing::Eventually([&] { return !DaemonHarness::ProcessRuns(started); },
                                            std::chrono::seconds(30))) {
              return Error::New("daemon process " + std::to_string(started) + " is still running");
            }
            return {};
          },
          daemon_log);
    } else {
      steps.Run("stop velto daemon", stop, daemon_log);
    }
  }
  if (!r.err) steps.Say("all steps passed");
  return r;
}

}  // namespace velto::e2e
