// Network namespaces made by a test, for what must not touch the machine's own network: servers
// on port 53, addresses of public resolvers bound to a dummy interface, drop rules.
//
//   auto ns = NetNamespace::Create();          // "ip netns add", loopback up
//   (*ns)->Run({"ip", "link", "add", "d0", "type", "dummy"});
//   pid_t pid = Spawn((*ns)->Wrap({"dnsmasq", ...}));
//   NamespaceLoop loop(**ns);                   // coroutines whose sockets live in the namespace
//
// A namespace has no route out: nothing sent inside it can leave the machine. It is deleted with
// its object; processes started in it should end first.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace velto::testing {

class NetNamespace {
 public:
  static Result<std::unique_ptr<NetNamespace>> Create();
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& name() const { return name_; }
  // argv run inside the namespace ("ip netns exec").
  std::vector<std::string> Wrap(std::vector<std::string> argv) const;
  // Runs argv inside the namespace and waits; fails unless it exits with 0.
  Status Run(std::vector<std::string> argv) const;
  // Moves the calling thread into the namespace (sockets it opens from then on live there).
  Status Enter() const;

 private:
  explicit NetNamespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// Runs fn on a thread of its own inside ns (the machine's namespace for nullptr), so that the
// sockets it opens and the threads and processes it starts live there; the error of entering,
// else fn's.
Status RunInNamespace(const NetNamespace* ns, const std::function<Status()>& fn);

// Runs fn on a thread of its own inside a namespace made for it (what it starts lives there too),
// for a test that frees a loopback port and then checks that nothing answers on it or that it
// can be bound again: on the machine's loopback another test can take a freed port at once.
Status InNewNamespace(const std::function<void()>& fn);

// Runs argv (found on PATH) and waits; fails unless it exits with 0.
Status RunCommand(const std::vector<std::string>& argv);

// An io_context on a thread that lives in a namespace (or the machine's own, for nullptr); Run
// awaits one coroutine on its strand, as CoLoop does.
class NamespaceLoop {
 public:
  explicit NamespaceLoop(const NetNamespace* ns);
  ~NamespaceLoop();
  NamespaceLoop(const NamespaceLoop&) = delete;
  NamespaceLoop& operator=(const NamespaceLoop&) = delete;

  template <typename T>
  T Run(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(strand_, std::move(a), boost::asio::use_future).get();
  }
  template <typename T>
  std::future<T> Start(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(strand_, std::move(a), boost::asio::use_future);
  }
  const Error& entered() const { return entered_; }
  boost::asio::strand<boost::asio::io_context::executor_type>& strand() { return strand_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  Error entered_;
  std::thread thread_;
};

}  // namespace velto::testing
