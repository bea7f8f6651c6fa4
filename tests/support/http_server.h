// A loopback HTTP/1.1 server double: answers every request on 127.0.0.1 with a fixed body and
// closes the connection (or, in hold mode, keeps it open without answering until stopped).
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace velto::testing {

class LoopbackHTTPServer {
 public:
  explicit LoopbackHTTPServer(std::string body, bool hold = false);
  ~LoopbackHTTPServer();
  LoopbackHTTPServer(const LoopbackHTTPServer&) = delete;
  LoopbackHTTPServer& operator=(const LoopbackHTTPServer&) = delete;

  int port() const { return port_; }
  int requests() const { return requests_.load(); }
  // The full response that every request gets.
  std::string response() const;

 private:
  void Serve();
  std::string body_;
  bool hold_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace velto::testing
