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
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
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
  // Runs "ip -batch" over the lines (each an ip command without the leading "ip"), so that many
  // changes reach the kernel in one process.
  Status RunBatch(const std::string& lines) const;
  // Deleted and made again under the same name, empty but for lo (a machine's network after a
  // reboot); processes still inside keep the old one.
  Status Remake();

 private:
  explicit NetNamespace(std::string name) : name_(std::move(name)) {}
  Status Setup() const;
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

// ---- the topology of the network tests ----
//
// What every test of routes, binding, the kill switch or a tunnel peer starts from: a "client"
// namespace joined by a veth pair to an "internet" namespace, both families (IPv6 without
// duplicate address detection), the client's default routes via the peer end, an optional second
// uplink, and on the internet side one address per family outside every uplink's subnet
// (kInternetHostV4/V6), which the client reaches only through a default route: what the tunnel's
// half-default routes capture.
//
//   auto topo = Topology::Create({.second_uplink = true});
//   (*topo)->client().Run({"ip", "route", "change", "default", ...});
//   auto tun = TestTun::Open((*topo)->client(), "tun0");    // reads what the kernel sends into it
//   NamespaceLoop loop(&(*topo)->internet());                 // a listener on kInternetHostV4
//
// Uplink i (0 or 1): client device "veth<i>" with 10.60.<i+1>.2/24 and fd60:<i+1>::2/64, peer
// device "peer<i>" with .1 and ::1 in the internet namespace; default routes of metric 100
// (uplink 0) and 200 (uplink 1). Both namespaces go with the object.
struct Uplink {
  std::string dev, peer_dev;             // "veth0", "peer0"
  std::string v4, peer_v4, v6, peer_v6;  // addresses without length
  int metric = 0;
};

struct TopologyOptions {
  bool second_uplink = false;
  bool default_routes = true;  // false: the client has only its on-link routes
  // Uplinks of the caller's own devices and addresses (a /24 and a /64 each) in place of the
  // ones above; second_uplink is then not read.
  std::vector<Uplink> uplinks;
};

inline constexpr const char* kInternetHostV4 = "203.0.113.10";
inline constexpr const char* kInternetHostV6 = "2001:db8:60::10";

class Topology {
 public:
  static Result<std::unique_ptr<Topology>> Create(TopologyOptions opts = {});
  NetNamespace& client() { return *client_; }
  NetNamespace& internet() { return *internet_; }
  const std::vector<Uplink>& uplinks() const { return uplinks_; }
  // The client namespace's index of a device; 0 when it has none.
  int IfIndex(const std::string& dev) const;
  // A persistent TUN device in the client namespace ("ip tuntap add"), up, without addresses.
  Status AddPersistentTun(const std::string& name);
  // The client namespace as a reboot leaves it: made again with only its uplinks (the same
  // addresses, MAC addresses and routes, so `ip -j` shows what it showed at first); whatever
  // else was in it (a TUN, routes, nftables tables) is gone.
  Status RemakeClient();

 private:
  Topology() = default;
  // The uplinks' veth pairs, addresses and default routes, with the given ends when there are
  // any (index, MAC address, peer's index, peer's MAC address), then internet_cmds and the peer
  // ends' addresses.
  Status AddUplinks(const std::vector<std::vector<std::string>>& ends,
                    std::vector<std::vector<std::string>> internet_cmds);
  std::unique_ptr<NetNamespace> client_, internet_;
  std::vector<Uplink> uplinks_;
  bool default_routes_ = true;
};

// A TUN device opened by the test with TUNSETIFF inside a namespace (no packet information
// header), up, without addresses; the device goes when the object closes its descriptor.
class TestTun {
 public:
  static Result<std::unique_ptr<TestTun>> Open(const NetNamespace& ns, const std::string& name);
  ~TestTun();
  TestTun(const TestTun&) = delete;
  TestTun& operator=(const TestTun&) = delete;
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  // The next packet for which match is true (the kernel also sends its own neighbour and
  // multicast traffic into the device); fails after `limit` without one.
  Result<std::vector<uint8_t>> ReadPacket(
      const std::function<bool(const std::vector<uint8_t>&)>& match,
      std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  TestTun(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_;
  std::string name_;
};

// Whether an IP packet is a TCP SYN (without ACK) to the given destination port.
bool IsTCPSyn(const std::vector<uint8_t>& packet, uint16_t port);

// Standard output of argv run inside ns; fails unless it exits with 0.
Result<std::string> OutputIn(const NetNamespace& ns, const std::vector<std::string>& argv);

}  // namespace velto::testing
