// A loopback HTTP/1.1 server whose replies are scripted per path, standing for every download
// source in tests: status and body per path, replies that wait until the test releases them, and
// a log of the requests it saw (with their headers) that tests wait on instead of sleeping.
// One request per connection; every reply closes it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velto::testing {

struct ScriptedReply {
  int status = 200;
  std::string body;
  bool hold = false;  // answer only after Release()
};

struct SeenRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names lower-cased
};

class ScriptedHTTPServer {
 public:
  ScriptedHTTPServer();
  ~ScriptedHTTPServer();
  ScriptedHTTPServer(const ScriptedHTTPServer&) = delete;
  ScriptedHTTPServer& operator=(const ScriptedHTTPServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string URL(std::string_view path) const;
  // Paths without a reply get 404 with the body "not found".
  void Set(const std::string& path, ScriptedReply reply);
  // Requests seen for a target (path and query), or for every target when it is empty.
  int Requests(std::string_view target = {}) const;
  std::vector<SeenRequest> Seen() const;
  // Waits until at least n requests for target arrived; false after the timeout.
  bool WaitForRequests(std::string_view target, int n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Lets every held reply (and later ones) go.
  void Release();

 private:
  void Accept();
  void Handle(int fd);
  int CountLocked(std::string_view target) const;

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool released_ = false;
  bool stopping_ = false;
  std::map<std::string, ScriptedReply> replies_;
  std::vector<SeenRequest> seen_;
  std::vector<std::thread> handlers_;
  std::thread acceptor_;
};

}  // namespace velto::testing
