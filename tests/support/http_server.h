// A loopback HTTP/1.1 server double: answers every request on 127.0.0.1 with a fixed body and
// closes the connection (or, in hold mode, keeps it open without answering until stopped). It
// keeps, per connection, every byte it read before answering (the header, a body announced by
// Content-Length, and anything that came along in the same reads).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velto::testing {

class LoopbackHTTPServer {
 public:
  explicit LoopbackHTTPServer(std::string body, bool hold = false);
  // Listening on another IPv4 address of the calling thread's namespace (a namespace's test
  // topology), in place of 127.0.0.1.
  LoopbackHTTPServer(std::string body, bool hold, const std::string& ipv4);
  ~LoopbackHTTPServer();
  LoopbackHTTPServer(const LoopbackHTTPServer&) = delete;
  LoopbackHTTPServer& operator=(const LoopbackHTTPServer&) = delete;

  int port() const { return port_; }
  int requests() const { return requests_.load(); }
  // The full response that every request gets.
  std::string response() const;
  // What each answered connection sent, in the order they came.
  std::vector<std::string> received() const;
  // Until n connections have been read (real time, bounded only to fail a broken test).
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  void Serve();
  std::string body_;
  bool hold_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> received_;
  std::thread thread_;
};

}  // namespace velto::testing
