// A loopback HTTP/1.1 server whose replies are scripted per path, standing for every download
// source and, on a Unix socket, for the daemon's control socket in tests: status and body per
// path, or a sequence of replies per method and path (the n-th call gets the n-th reply, the
// last one repeats); replies that wait until the test releases them, never come, or close the
// connection without a word; a responder that decides before the scripts; and a log of the
// requests it saw (with their headers and bodies) that tests wait on instead of sleeping.
// One request per connection; every reply closes it.
//
//   ScriptedHTTPServer s;
//   s.ListenUnix(dir + "/control.sock");        // beside the loopback TCP listener
//   s.Script("POST", "/v1/trace", {{.status = 501, .body = "..."}, {.body = "{}"}});
//   s.Set("/v1/status", {.action = ScriptedReply::kClose});
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velto::testing {

struct ScriptedReply {
  enum Action {
    kAnswer,  // the status and body below
    kNever,   // no reply: the connection stays open until the server ends
    kClose,   // the connection closed without a reply
  };
  int status = 200;
  std::string body;
  bool hold = false;  // answer only after Release()
  Action action = kAnswer;
  std::string content_type = "text/plain";
  // Bytes written as they stand in place of the status, headers and body above (a reply of any
  // framing, or no HTTP at all): in pieces of `piece` bytes (0: at once) with `pace` between
  // them; then the connection closes or, with `stall_after`, stays open until the server ends.
  std::optional<std::string> raw;
  size_t piece = 0;
  std::chrono::milliseconds pace{0};
  bool stall_after = false;
  // Runs once the reply was sent (or the connection closed), outside the server's lock: a
  // daemon that stops listening after its answer.
  std::function<void()> after;
};

struct SeenRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  // "unix" for the Unix socket, "tcp" for the loopback listener.
  std::string via;
};

class ScriptedHTTPServer {
 public:
  // Decides a reply before the scripts; none goes on to them.
  using Responder = std::function<std::optional<ScriptedReply>(const SeenRequest&)>;

  ScriptedHTTPServer();
  ~ScriptedHTTPServer();
  ScriptedHTTPServer(const ScriptedHTTPServer&) = delete;
  ScriptedHTTPServer& operator=(const ScriptedHTTPServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string URL(std::string_view path) const;
  // Paths without a reply get 404 with the body "not found".
  void Set(const std::string& path, ScriptedReply reply);
  // The replies of one method and path in turn, the last one repeated; before Set's.
  void Script(const std::string& method, const std::string& path,
              std::vector<ScriptedReply> replies);
  void SetResponder(Responder r);
  // Requests seen for a target (path and query), or for every target when it is empty.
  int Requests(std::string_view target = {}) const;
  std::vector<SeenRequest> Seen() const;
  void ClearSeen();
  // Waits until at least n requests for target arrived; false after the timeout.
  bool WaitForRequests(std::string_view target, int n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Lets every held reply (and later ones) go.
  void Release();
  // Held replies wait again, from now until the next Release.
  void Rearm();

  // A listener on a Unix socket at path (made anew, any old file removed), beside the TCP one;
  // false when it cannot be made. One at a time.
  bool ListenUnix(const std::string& path);
  // The Unix listener closed and its file removed: dials fail as with no daemon. Connections
  // already accepted go on.
  void CloseUnix();
  bool ListeningUnix() const;

 private:
  void Accept();
  void Handle(int fd, const char* via);
  int CountLocked(std::string_view target) const;
  void Wake();

  int listen_fd_ = -1;
  int unix_fd_ = -1;
  std::string unix_path_;
  std::vector<int> retired_fds_;  // closed Unix listeners, closed by the acceptor
  int stop_pipe_[2] = {-1, -1};
  int wake_pipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool released_ = false;
  bool stopping_ = false;
  std::map<std::string, ScriptedReply> replies_;
  std::map<std::string, std::vector<ScriptedReply>> scripts_;  // "METHOD path"
  std::map<std::string, size_t> script_calls_;
  Responder responder_;
  std::vector<SeenRequest> seen_;
  std::vector<std::thread> handlers_;
  std::thread acceptor_;
};

}  // namespace velto::testing
