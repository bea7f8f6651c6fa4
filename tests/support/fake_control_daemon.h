// The daemon's control socket as the command-line tests meet it, shared by every command test:
// a ScriptedHTTPServer listening on a Unix socket at a path the test picks (the paths'
// ControlAddr), answering the way the control server does (header-only).
//
//   FakeControlDaemon d(paths.ControlAddr);            // listening; `false`: no socket yet
//   d.Answer("GET", "/v1/kill-switch", ks);             // json::Marshal of the record
//   d.Replies("POST", "/v1/kill-switch/mode", {FakeControlDaemon::NotFound()});
//   d.On("POST", "/v1/trace", FakeControlDaemon::ErrorReply(501, "not here"));
//   ... run the command ...
//   EXPECT_EQ(d.Log(), (std::vector<std::string>{"GET /v1/kill-switch"}));
//
// What it does like the server: a request without "X-Velto-Control-Version: 1" gets 409; error
// replies are {"error": text} with any status; NotFound() is the router's 404 with an empty body
// (an older daemon without the route); bodies of records are the project's own encoding, so
// the double cannot drift from the server. A path with no reply is 404 "not found" (a plain
// text the client reads as an unknown route). With ServeLifecycle(), "/internal/shutdown"
// answers and then stops listening, and "/internal/restart" goes away and comes back after a
// delay with the next daemon_pid in its GET "/v1/status". Two of them at once stand for the
// service's socket and the user's.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/unicode.h"
#include "control/api/api.h"
#include "state/daemon_status.h"
#include "support/scripted_http_server.h"

namespace velto::testing {

class FakeControlDaemon {
 public:
  explicit FakeControlDaemon(std::string socket_path, bool listen = true)
      : path_(std::move(socket_path)) {
    status_.DaemonState = "running";
    status_.DaemonPID = 4100;
    status_.DaemonLifecycle = "unmanaged";
    server_.SetResponder([this](const SeenRequest& r) { return respond(r); });
    if (listen) Listen();
  }
  FakeControlDaemon(const FakeControlDaemon&) = delete;
  FakeControlDaemon& operator=(const FakeControlDaemon&) = delete;

  bool Listen() {
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    return server_.ListenUnix(path_);
  }
  // No socket any more: later dials fail as with no daemon at all.
  void Stop() { server_.CloseUnix(); }
  const std::string& path() const { return path_; }
  ScriptedHTTPServer& server() { return server_; }

  // ---- replies ----
  template <typename T>
  static ScriptedReply JSON(const T& record, int status = 200) {
    return {.status = status,
            .body = control::api::EncodeJSONBody(record),
            .content_type = "application/json"};
  }
  static ScriptedReply ErrorReply(int status, std::string text) {
    return JSON(control::api::apiError{std::move(text)}, status);
  }
  // The router's "not found": 404 and no body.
  static ScriptedReply NotFound() { return {.status = 404, .body = ""}; }
  static ScriptedReply Stall() { return {.action = ScriptedReply::kNever}; }
  // Bytes of any framing (or none) written as they stand, in pieces of `piece` bytes (0: at
  // once) `pace` apart; then closed, or with `stall_after` kept open until the daemon ends.
  static ScriptedReply Raw(std::string bytes, size_t piece = 0,
                           std::chrono::milliseconds pace = std::chrono::milliseconds(0),
                           bool stall_after = false) {
    return {.raw = std::move(bytes), .piece = piece, .pace = pace, .stall_after = stall_after};
  }
  static ScriptedReply CloseWithoutReply() { return {.action = ScriptedReply::kClose}; }
  // Waits for ScriptedHTTPServer::Release.
  template <typename T>
  static ScriptedReply Held(const T& record) {
    ScriptedReply r = JSON(record);
    r.hold = true;
    return r;
  }

  void On(const std::string& method, const std::string& path, ScriptedReply reply) {
    server_.Script(method, path, {std::move(reply)});
  }
  // The n-th call gets the n-th reply; the last one repeats.
  void Replies(const std::string& method, const std::string& path,
               std::vector<ScriptedReply> replies) {
    server_.Script(method, path, std::move(replies));
  }
  template <typename T>
  void Answer(const std::string& method, const std::string& path, const T& record) {
    On(method, path, JSON(record));
  }
  // Every request closed without a reply, whatever its route.
  void CloseEveryConnection() { close_all_ = true; }

  // GET "/v1/status" answers this record (daemon "running", pid 4100 unless changed); set it
  // before the command runs.
  state::DaemonStatus& status() { return status_; }
  void ServeStatus() { Answer("GET", "/v1/status", status_); }
  void ServeLifecycle(std::chrono::milliseconds restart_delay = std::chrono::milliseconds(50)) {
    restart_delay_ = restart_delay;
    lifecycle_ = true;
  }

  // ---- what came ----
  std::vector<SeenRequest> Requests() const { return server_.Seen(); }
  // One line per request: method, target and, when there is one, the body without its final
  // line feed: "POST /v1/kill-switch/mode {"mode":"on"}".
  std::vector<std::string> Log() const {
    std::vector<std::string> out;
    for (const SeenRequest& r : server_.Seen()) {
      std::string line = r.method + " " + r.target;
      std::string body = r.body;
      while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
      if (!body.empty()) line += " " + body;
      out.push_back(std::move(line));
    }
    return out;
  }
  void ClearLog() { server_.ClearSeen(); }

 private:
  struct statusWord {
    std::string Status;
    static constexpr auto kFields =
        std::tuple{json::Field{"status", &statusWord::Status, json::Always}};
  };

  std::optional<ScriptedReply> respond(const SeenRequest& r) {
    if (close_all_) return CloseWithoutReply();
    auto header = r.headers.find("x-velto-control-version");
    if (header == r.headers.end() || unicode::TrimSpace(header->second) != "1") {
      std::string got = header == r.headers.end() ? "" : header->second;
      return ErrorReply(409, "control version mismatch: client=" + got + " server=1");
    }
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (lifecycle_ && r.method == "POST" && path == "/internal/shutdown") {
      ScriptedReply reply = JSON(statusWord{"shutting_down"});
      reply.after = [this] { server_.CloseUnix(); };
      return reply;
    }
    if (lifecycle_ && r.method == "POST" && path == "/internal/restart") {
      ScriptedReply reply = JSON(statusWord{"restarting"});
      reply.after = [this] {
        server_.CloseUnix();
        std::this_thread::sleep_for(restart_delay_);  // the re-executed daemon's start
        status_.DaemonPID += 1;
        ServeStatus();
        server_.ListenUnix(path_);
      };
      return reply;
    }
    return std::nullopt;
  }

  std::string path_;
  state::DaemonStatus status_;
  std::atomic<bool> close_all_{false};
  std::atomic<bool> lifecycle_{false};
  std::chrono::milliseconds restart_delay_{50};
  // Last: its handler threads end before the members they read go.
  ScriptedHTTPServer server_;
};

}  // namespace velto::testing
