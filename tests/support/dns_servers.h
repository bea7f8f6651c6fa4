// DNS servers for tests, on loopback or inside a namespace the test made: dnsmasq (plain UDP and
// TCP, the records a test gives), unbound (DNS over TLS in front of a dnsmasq) and the scriptable
// double of dnsdouble/dnsdouble.py (UDP, DoT and DoH with faults on purpose).
//
//   auto plain = Dnsmasq::Start({.records = {"--host-record=api.velto.test,10.0.0.1,30"}});
//   auto dot = Unbound::Start({.forward_port = (*plain)->port()});
//   // kdig @127.0.0.1 -p (*dot)->tls_port() +tls +tls-ca=(*dot)->ca_path() ...
//
// Every server ends with its object, and with the test process (they run under a parent-death
// signal or watch their standard input). Not thread-safe: use one object from one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "support/test_support.h"

namespace velto::testing {

class NetNamespace;

// A free TCP and UDP port on addr (in the namespace when given), for servers that cannot report
// the port they were given by the kernel. In a namespace the port is also kept out of the
// namespace's own automatic port choices, which the test's other processes there make.
Result<uint16_t> FreePort(const std::string& addr, const NetNamespace* ns = nullptr);
// Polls until a TCP connect to addr:port succeeds (from inside the namespace when given).
Status WaitForTCP(const std::string& addr, uint16_t port, const NetNamespace* ns = nullptr);
// Runs argv and returns what it printed on standard output (standard error is dropped).
Result<std::string> CommandOutput(const std::vector<std::string>& argv);

struct DnsmasqOptions {
  std::vector<std::string> listen = {"127.0.0.1"};  // every address on port
  uint16_t port = 0;                                // 0: a free port
  std::vector<std::string> records;                 // extra options: --host-record=..., --cname=...
  const NetNamespace* netns = nullptr;
};

class Dnsmasq {
 public:
  static Result<std::unique_ptr<Dnsmasq>> Start(const DnsmasqOptions& options);
  ~Dnsmasq();
  uint16_t port() const { return port_; }
  // How many queries for name (any type) it has logged.
  int Queries(const std::string& name) const;
  // How many of them came from a source address starting with `source` ("10.7.0.").
  int QueriesFrom(const std::string& name, const std::string& source) const;
  // The source address of each logged query for name (any name: ""), in the order logged.
  std::vector<std::string> QueryPeers(const std::string& name = "") const;

 private:
  Dnsmasq() = default;
  TempDir dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

struct UnboundOptions {
  std::string listen = "127.0.0.1";
  uint16_t forward_port = 0;  // the dnsmasq on listen that unbound forwards to
  std::string tls_name = "dns.velto.test";
  const NetNamespace* netns = nullptr;
  // Plain DNS over UDP and TCP instead of DNS over TLS, answering these records itself
  // ("www.tun.test. 30 IN A 198.51.100.20") and logging every query.
  std::vector<std::string> local_data;
};

class Unbound {
 public:
  static Result<std::unique_ptr<Unbound>> Start(const UnboundOptions& options);
  ~Unbound();
  uint16_t tls_port() const { return tls_port_; }
  const std::filesystem::path& ca_path() const { return ca_; }
  // The plain DNS port (with local_data).
  uint16_t port() const { return tls_port_; }
  // How many queries for name (any type, "www.tun.test") it has logged (with local_data).
  int Queries(const std::string& name) const;

 private:
  Unbound() = default;
  TempDir dir_;
  pid_t pid_ = -1;
  uint16_t tls_port_ = 0;
  std::filesystem::path ca_;
};

struct DNSDoubleOptions {
  std::string listen = "127.0.0.1";
  uint16_t udp_port = 0;
  bool dot = false;
  bool doh = false;
  std::string rules;    // JSON text (see dnsdouble.py)
  std::string forward;  // "ip:port" of the server names without a rule go to
  std::string tls_name = "dns.velto.test";
  const NetNamespace* netns = nullptr;
};

struct DoubleQuery {
  std::string transport;
  int64_t id = 0;
  int64_t flags = 0;
  int64_t qdcount = 0;
  int64_t arcount = 0;
  std::string name;
  int64_t type = 0;
  int64_t port = 0;  // the UDP source port

  static constexpr auto kFields = std::tuple{json::Field{"transport", &DoubleQuery::transport},
                                             json::Field{"id", &DoubleQuery::id},
                                             json::Field{"flags", &DoubleQuery::flags},
                                             json::Field{"qdcount", &DoubleQuery::qdcount},
                                             json::Field{"arcount", &DoubleQuery::arcount},
                                             json::Field{"name", &DoubleQuery::name},
                                             json::Field{"type", &DoubleQuery::type},
                                             json::Field{"port", &DoubleQuery::port}};
};

class DNSDouble {
 public:
  static Result<std::unique_ptr<DNSDouble>> Start(const DNSDoubleOptions& options);
  ~DNSDouble();
  uint16_t udp_port() const { return udp_; }
  uint16_t dot_port() const { return dot_; }
  uint16_t doh_port() const { return doh_; }
  const std::filesystem::path& ca_path() const { return ca_; }
  // Replaces the rules; the next query sees them.
  void SetRules(const std::string& json);
  std::vector<DoubleQuery> Queries() const;
  void ClearQueries();

 private:
  DNSDouble() = default;
  TempDir dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  uint16_t udp_ = 0, dot_ = 0, doh_ = 0;
  std::filesystem::path ca_;
};

}  // namespace velto::testing
