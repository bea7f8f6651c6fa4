/*
 * Runs dnsmasq, unbound and a scriptable Python double as child processes, optionally inside a
 * network namespace. The first two cannot report a port the kernel picked, so StartOnFreePort
 * chooses one, starts the server and watches /proc until that process holds it; the double instead
 * prints a JSON line with its ports. What a server was asked is read back from the log in its
 * object's own directory, from the start on each call. Destroying an object stops its process.
 */
#include "support/dns_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "support/child_process.h"
#include "support/netns.h"
#include "support/wait.h"

namespace velto::testing {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(20);

// A server that dies with the test process: setpriv gives it a parent-death signal.
std::vector<std::string> DieWithParent(std::vector<std::string> argv) {
  // setpriv executes the command after "--" in its own place, so the pid stays the same;
  // StartOnFreePort looks for the port under exactly that pid.
  std::vector<std::string> out = {"setpriv", "--pdeathsig", "KILL", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::vector<std::string> InNamespace(const NetNamespace* ns, std::vector<std::string> argv) {
  return ns != nullptr ? ns->Wrap(std::move(argv)) : argv;
}

void Stop(pid_t pid) {
  // kill would take 0 as the caller's whole process group and -1 as every process it may signal.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (WaitExit(pid, std::chrono::seconds(5)) == kHung) kill(pid, SIGKILL);
}

// Reads fd until end of file, a newline (when one_line) or the deadline.
Result<std::string> ReadOutput(int fd, bool one_line) {
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  std::string out;
  for (;;) {
    // The time left is worked out anew on each pass, so interrupted polls and output that trickles
    // in cannot stretch the total beyond kStartTimeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(errors::Errorf("no output in time (read %q)", out));
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("poll"));
    if (n == 0) continue;
    char buf[512];
    // One byte at a time for a single line, so that nothing after the newline is taken out of the
    // pipe.
    ssize_t r = read(fd, buf, one_line ? 1 : sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(SysError("read"));
    // End of file is the normal end of a command's output, but a server that closes its output
    // before the ready line has failed to start.
    if (r == 0) {
      if (one_line) return Fail(errors::Errorf("exited before it was ready (read %q)", out));
      return out;
    }
    if (one_line && buf[0] == '\n') return out;
    out.append(buf, static_cast<size_t>(r));
  }
}

// Keeps port out of the automatic choices of the calling thread's namespace (a bind to port 0, a
// connect's own local port), so the namespace's own processes, whose outgoing connections pick
// from the same range, cannot take it before the server it is meant for binds it there.
Status ReserveInNamespace(uint16_t port) {
  constexpr const char* kReserved = "/proc/sys/net/ipv4/ip_local_reserved_ports";
  std::string list;
  // Writing this file replaces the whole list, so the ports reserved earlier are read first and
  // written back: with "40000" there, reserving 40001 writes "40000,40001".
  std::getline(std::ifstream(kReserved), list);
  std::ofstream out(kReserved);
  out << (list.empty() ? "" : list + ",") << port << "\n";
  // The stream buffers, so a refusal by the kernel shows only when close flushes; the state is
  // tested after that.
  out.close();
  if (!out) return Fail(errors::Errorf("reserve port %d in the namespace", int{port}));
  return {};
}

bool ParseSockaddr(const std::string& addr, uint16_t port, sockaddr_storage* ss, socklen_t* len) {
  std::memset(ss, 0, sizeof *ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(ss);
  // Only numeric addresses are taken, IPv4 tried before IPv6; a host name gives false. The length
  // is set to that of the family found, as bind and connect expect.
  if (inet_pton(AF_INET, addr.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    *len = sizeof *v4;
    return true;
  }
  if (inet_pton(AF_INET6, addr.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    *len = sizeof *v6;
    return true;
  }
  return false;
}

// The double's ready line as JSON; kFields ties each key to its member for json::Unmarshal.
struct DoubleReady {
  bool ready = false;
  int64_t udp = 0, dot = 0, doh = 0;
  std::string ca;
  static constexpr auto kFields =
      std::tuple{json::Field{"ready", &DoubleReady::ready}, json::Field{"udp", &DoubleReady::udp},
                 json::Field{"dot", &DoubleReady::dot}, json::Field{"doh", &DoubleReady::doh},
                 json::Field{"ca", &DoubleReady::ca}};
};

// Whether pid holds a socket on port: a listening TCP one, or (udp) a bound UDP one. The tables
// under /proc/<pid>/net are those of the namespace the process lives in.
bool HoldsPort(pid_t pid, uint16_t port, bool udp) {
  // Works in two steps: first the inodes of the sockets pid has open, then a search of the socket
  // tables for a row with the port, the state and one of those inodes.
  std::vector<std::string> inodes;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(Sprintf("/proc/%d/fd", pid), ec)) {
    std::string link = std::filesystem::read_symlink(e.path(), ec).string();
    // "socket:[123]" has 12 characters: 8 are skipped and 12 - 9 = 3 are kept, which leaves "123".
    if (link.starts_with("socket:[")) inodes.push_back(link.substr(8, link.size() - 9));
  }
  const std::string want_state = udp ? "07" : "0A";  // unconnected / listening
  // A socket of the IPv6 family is listed only in the "6" tables, even when it also serves IPv4,
  // so both are read.
  for (const char* table :
       udp ? std::vector<const char*>{"udp", "udp6"} : std::vector<const char*>{"tcp", "tcp6"}) {
    std::ifstream in(Sprintf("/proc/%d/net/%s", pid, table));
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The fields are split at white space; the two queue sizes form one field, as do the timer
      // and its expiry, which makes the inode the tenth.
      f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos || state != want_state) continue;
      // The port is hexadecimal after the last colon: "0100007F:0035" is port 53.
      if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
      // The port alone proves nothing, since another process in the namespace may hold it; the
      // inode ties the row to pid.
      if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) return true;
    }
  }
  return false;
}

// Starts a server that must be told its port and cannot report one the kernel picked. Unless the
// caller fixed the port, it gets one that was free a moment ago, and another when the server
// exits before it holds it: a test in another process can bind a freed port at once. Ready once
// the server's own process holds the port (TCP, and UDP when udp): a connection alone could reach
// whoever took it.
Result<std::pair<pid_t, uint16_t>> StartOnFreePort(
    const std::string& addr, uint16_t fixed_port, bool udp, const NetNamespace* ns,
    const std::function<std::vector<std::string>(uint16_t)>& argv) {
  for (int attempt = 0;; ++attempt) {
    uint16_t port = fixed_port;
    if (port == 0) {
      Result<uint16_t> p = FreePort(addr, ns);
      if (!p) return Fail(p.error());
      port = *p;
    }
    // Built anew for each attempt, because the port is part of the arguments or, for unbound, of
    // the configuration file the callback writes.
    const std::vector<std::string> args = argv(port);
    const pid_t pid = Spawn(DieWithParent(InNamespace(ns, args)));
    bool exited = false;
    const bool ready = Eventually(
        [&] {
          int status = 0;
          // A successful waitpid reaps the child, after which the pid may be reused; exited
          // therefore keeps Stop from being called on it below.
          exited = waitpid(pid, &status, WNOHANG) == pid;
          return exited || (HoldsPort(pid, port, false) && (!udp || HoldsPort(pid, port, true)));
        },
        kStartTimeout);
    // The condition also holds when the server has exited, so ready alone does not mean success.
    if (ready && !exited) return std::pair{pid, port};
    if (!exited) Stop(pid);
    // Another port is tried only when the server exited and the port was chosen here. One that
    // runs without listening for 20 seconds, or a fixed port, fails at once. Attempts count from 0
    // to 20, so at most 21 starts are made.
    if (!exited || fixed_port != 0 || attempt == 20) {
      return Fail(errors::Errorf("%s: %s on %s port %d", args.front(),
                                 exited ? "exited" : "does not listen", addr, port));
    }
  }
}

}  // namespace

Result<uint16_t> FreePort(const std::string& addr, const NetNamespace* ns) {
  uint16_t port = 0;
  Status st = RunInNamespace(ns, [&]() -> Status {
    sockaddr_storage ss;
    socklen_t len;
    if (!ParseSockaddr(addr, 0, &ss, &len)) return Fail(errors::Errorf("bad address %s", addr));
    for (int attempt = 0; attempt < 20; ++attempt) {
      // This TCP socket stays bound while the UDP one is tried, so that no one else can take the
      // TCP port in between.
      int t = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // A failed TCP bind to port 0 ends the search, since another round would ask the same; only
      // a port taken for UDP leads to a new attempt.
      if (t < 0 || bind(t, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        if (t >= 0) close(t);
        return Fail(SysError("bind"));
      }
      sockaddr_storage got;
      socklen_t glen = sizeof got;
      // The bind asked for port 0; the port the kernel picked is read back from the socket.
      getsockname(t, reinterpret_cast<sockaddr*>(&got), &glen);
      uint16_t p =
          ntohs(got.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&got)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&got)->sin6_port);
      // The same port must be free for UDP too.
      sockaddr_storage us;
      socklen_t ulen;
      ParseSockaddr(addr, p, &us, &ulen);
      int u = socket(us.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      bool ok = u >= 0 && bind(u, reinterpret_cast<sockaddr*>(&us), ulen) == 0;
      if (u >= 0) close(u);
      if (ok && ns != nullptr) {
        // Reserved while t still holds the port: after the close below, an outgoing connection in
        // the namespace could pick it.
        if (Status st = ReserveInNamespace(p); !st) {
          close(t);
          return st;
        }
      }
      close(t);
      if (ok) {
        port = p;
        return {};
      }
    }
    return Fail(errors::New("no free port"));
  });
  if (!st) return Fail(st.error());
  return port;
}

// Shows that something accepts connections at the address, not which process does. It connects
// from inside the namespace, as each has a loopback of its own.
Status WaitForTCP(const std::string& addr, uint16_t port, const NetNamespace* ns) {
  return RunInNamespace(ns, [&]() -> Status {
    sockaddr_storage ss;
    socklen_t len;
    if (!ParseSockaddr(addr, port, &ss, &len)) return Fail(errors::Errorf("bad address %s", addr));
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // Each try gets a new socket, because the state of one whose connect failed is not
      // dependable.
      int s = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int rc = connect(s, reinterpret_cast<sockaddr*>(&ss), len);
      close(s);
      if (rc == 0) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Fail(errors::Errorf("nothing listens on %s port %d", addr, port));
  });
}

Result<std::string> CommandOutput(const std::vector<std::string>& argv) {
  Result<PipedChild> child = SpawnPiped(argv);
  if (!child) return Fail(child.error());
  // Closed at once, so a command that reads its standard input sees end of file instead of
  // waiting.
  close(child->stdin_fd);
  // The output is drained before the wait: a command that fills the pipe would otherwise block in
  // write and never exit.
  Result<std::string> out = ReadOutput(child->stdout_fd, /*one_line=*/false);
  close(child->stdout_fd);
  // The child is reaped even when reading failed; that error is then the one reported, ahead of
  // the exit code.
  int rc = WaitExit(child->pid, std::chrono::seconds(30));
  if (!out) return out;
  if (rc != 0) return Fail(errors::Errorf("%s: exit %d (output %q)", argv[0], rc, *out));
  return out;
}

// ---- dnsmasq ----

Result<std::unique_ptr<Dnsmasq>> Dnsmasq::Start(const DnsmasqOptions& o) {
  std::unique_ptr<Dnsmasq> d(new Dnsmasq());
  auto argv = [&](uint16_t port) {
    // The empty configuration and the options against resolv.conf and the hosts file leave the
    // caller's records as the source of answers. Staying in the foreground keeps the spawned pid
    // the server's own, and staying root keeps the parent-death signal, which a change of user
    // would clear.
    std::vector<std::string> a = {"dnsmasq",
                                  "--keep-in-foreground",
                                  "--conf-file=/dev/null",
                                  "--no-resolv",
                                  "--no-hosts",
                                  "--no-poll",
                                  "--bind-interfaces",
                                  "--pid-file=",
                                  "--user=root",
                                  "--group=root",
                                  "--log-queries",
                                  "--log-facility=" + (d->dir_ / "queries.log").string(),
                                  Sprintf("--port=%d", port)};
    for (const auto& l : o.listen) a.push_back("--listen-address=" + l);
    a.insert(a.end(), o.records.begin(), o.records.end());
    return a;
  };
  // The listen list must not be empty. Its first address is the one on which a free port is looked
  // for; the others get the same port.
  Result<std::pair<pid_t, uint16_t>> started =
      StartOnFreePort(o.listen.front(), o.port, /*udp=*/true, o.netns, argv);
  if (!started) return Fail(started.error());
  std::tie(d->pid_, d->port_) = *started;
  return d;
}

Dnsmasq::~Dnsmasq() { Stop(pid_); }

namespace {

// The lines of a server's log that hold both texts.
int CountLogLines(const std::filesystem::path& log, std::string_view a, std::string_view b) {
  // A log that does not exist yet counts as 0, the same as one without a match.
  std::ifstream in(log);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace

int Dnsmasq::Queries(const std::string& name) const {
  return CountLogLines(dir_ / "queries.log", ": query[", "] " + name + " from ");
}

int Dnsmasq::QueriesFrom(const std::string& name, const std::string& source) const {
  return CountLogLines(dir_ / "queries.log", ": query[", "] " + name + " from " + source);
}

// Gives the peers in the order of the log, repeats included; an empty name takes the queries for
// all names.
std::vector<std::string> Dnsmasq::QueryPeers(const std::string& name) const {
  std::ifstream in(dir_ / "queries.log");
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    // "... dnsmasq[12]: query[A] page.test from 45.80.0.53"
    const size_t query = line.find(": query[");
    // A failed search hands npos on to the next, so the single test below covers all three.
    const size_t asked = query == std::string::npos ? query : line.find("] ", query);
    const size_t from = asked == std::string::npos ? asked : line.find(" from ", asked);
    if (from == std::string::npos) continue;
    // The name runs from just after "] " up to " from ". In the line above it is 9 characters
    // long, "page.test", and the peer starts 6 characters after from.
    if (!name.empty() && line.compare(asked + 2, from - asked - 2, name) != 0) continue;
    out.push_back(line.substr(from + 6));
  }
  return out;
}

// ---- unbound ----

Result<std::unique_ptr<Unbound>> Unbound::Start(const UnboundOptions& o) {
  std::unique_ptr<Unbound> u(new Unbound());
  const auto certs = u->dir_ / "certs";
  // Local records select plain DNS with logged queries; without them the server speaks DNS over
  // TLS and needs certificates.
  const bool plain = !o.local_data.empty();
  if (!plain) {
    // The double's script only makes the certificates here and exits. CommandOutput waits for
    // that, so the files named in the configuration exist before unbound starts.
    Result<std::string> made = CommandOutput(
        {"/usr/bin/python3", (SourceDir() / "tests/support/dnsdouble/dnsdouble.py").string(),
         "--cert-dir", certs.string(), "--name", o.tls_name, "--make-certs-only"});
    if (!made) return Fail(errors::Errorf("unbound certificates: %w", made.error()));
    u->ca_ = certs / "ca.pem";
  }
  const auto conf_path = u->dir_ / "unbound.conf";
  auto argv = [&](uint16_t port) {
    std::ostringstream conf;
    conf << "server:\n"
         << "  interface: " << o.listen << "@" << port << "\n";
    if (plain) {
      conf << "  log-queries: yes\n";
      for (const std::string& rr : o.local_data) conf << "  local-data: \"" << rr << "\"\n";
    } else {
      // unbound speaks TLS on an interface whose port equals tls-port, so both carry the same
      // number.
      conf << "  tls-port: " << port << "\n"
           << "  tls-service-key: \"" << (certs / "server.key").string() << "\"\n"
           << "  tls-service-pem: \"" << (certs / "server.pem").string() << "\"\n";
    }
    // The iterator alone, without the validator, accepts unsigned test answers, and
    // do-not-query-localhost must be off for a forwarder on a loopback address to be asked.
    conf << "  do-daemonize: no\n  use-syslog: no\n  verbosity: 0\n  logfile: \""
         << (u->dir_ / "unbound.log").string() << "\"\n  username: \"\"\n"
         << "  chroot: \"\"\n  pidfile: \"\"\n  directory: \"" << u->dir_.path().string() << "\"\n"
         << "  module-config: \"iterator\"\n  do-not-query-localhost: no\n"
         << "  qname-minimisation: no\n  num-threads: 1\n  so-reuseport: no\n"
         << "  access-control: 0.0.0.0/0 allow\n  access-control: ::/0 allow\n"
         // The names the tests ask for live under test., which unbound would answer itself.
         << "  local-zone: \"test.\" nodefault\n"
         << "remote-control:\n  control-enable: no\n";
    // The forwarder is reached at the address unbound itself listens on, for every name through
    // the root zone; port 0 means there is none.
    if (o.forward_port != 0) {
      conf << "forward-zone:\n  name: \".\"\n  forward-addr: " << o.listen << "@" << o.forward_port
           << "\n";
    }
    WriteFile(conf_path, conf.str());
    return std::vector<std::string>{"unbound", "-d", "-c", conf_path.string()};
  };
  // Ready is judged by the TCP listener alone, in plain mode too.
  Result<std::pair<pid_t, uint16_t>> started =
      StartOnFreePort(o.listen, 0, /*udp=*/false, o.netns, argv);
  if (!started) return Fail(started.error());
  // tls_port_ holds the server's port in both modes, also when it speaks plain DNS.
  std::tie(u->pid_, u->tls_port_) = *started;
  return u;
}

Unbound::~Unbound() { Stop(pid_); }

int Unbound::Queries(const std::string& name) const {
  // unbound logs names with their final dot, so name is given without one. The space in front
  // keeps b.a.test from counting for a.test. Queries are logged only in plain mode.
  return CountLogLines(dir_ / "unbound.log", "info: ", " " + name + ". ");
}

// ---- the scriptable double ----

Result<std::unique_ptr<DNSDouble>> DNSDouble::Start(const DNSDoubleOptions& o) {
  std::unique_ptr<DNSDouble> d(new DNSDouble());
  const auto rules = d->dir_ / "rules.json";
  // Without rules the file still holds an empty JSON object, so there is a valid document to read
  // from the start.
  WriteFile(rules, o.rules.empty() ? "{}" : o.rules);
  // Needs no setpriv: the double exits when its standard input ends, which also happens when the
  // test process dies and its end of the pipe closes.
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   (SourceDir() / "tests/support/dnsdouble/dnsdouble.py").string(),
                                   "--listen",
                                   o.listen,
                                   "--udp-port",
                                   std::to_string(o.udp_port),
                                   "--rules",
                                   rules.string(),
                                   "--log",
                                   (d->dir_ / "queries.jsonl").string(),
                                   "--exit-on-stdin-eof"};
  // Certificates are needed only by the two transports that run over TLS.
  if (o.dot || o.doh) {
    argv.insert(argv.end(), {"--cert-dir", (d->dir_ / "certs").string(), "--name", o.tls_name});
  }
  if (o.dot) argv.push_back("--dot");
  if (o.doh) argv.push_back("--doh");
  if (!o.forward.empty()) argv.insert(argv.end(), {"--forward", o.forward});
  Result<PipedChild> child = SpawnPiped(InNamespace(o.netns, argv));
  if (!child) return Fail(child.error());
  // Stored before the ready line is read, so that a failure return below destroys d and thereby
  // stops and reaps the process.
  d->pid_ = child->pid;
  d->stdin_fd_ = child->stdin_fd;
  Result<std::string> line = ReadOutput(child->stdout_fd, /*one_line=*/true);
  close(child->stdout_fd);
  if (!line) return Fail(errors::Errorf("dns double: %w", line.error()));
  DoubleReady ready;
  // Both are required: a line that parses, and ready set to true in it.
  if (Status st = json::Unmarshal(*line, ready); !st || !ready.ready) {
    return Fail(errors::Errorf("dns double: bad ready line %q", *line));
  }
  d->udp_ = static_cast<uint16_t>(ready.udp);
  d->dot_ = static_cast<uint16_t>(ready.dot);
  d->doh_ = static_cast<uint16_t>(ready.doh);
  d->ca_ = ready.ca;
  return d;
}

DNSDouble::~DNSDouble() {
  // Closing the pipe is the request to exit, so it must come before the wait; otherwise each stop
  // would last the full 5 seconds and end in a kill.
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0 && WaitExit(pid_, std::chrono::seconds(5)) == kHung) kill(pid_, SIGKILL);
}

void DNSDouble::SetRules(const std::string& json) {
  // Written aside and renamed, so the double never reads half a file.
  const auto tmp = dir_ / "rules.json.tmp";
  // The temporary file lies in the same directory because a rename replaces its target atomically
  // only within one file system.
  WriteFile(tmp, json);
  std::filesystem::rename(tmp, dir_ / "rules.json");
}

std::vector<DoubleQuery> DNSDouble::Queries() const {
  std::vector<DoubleQuery> out;
  std::ifstream in(dir_ / "queries.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    DoubleQuery q;
    // A line that does not parse, such as the last one while it is still being written, is left
    // out; a later call reads the file again and finds it whole.
    if (json::Unmarshal(line, q)) out.push_back(std::move(q));
  }
  return out;
}

// Removing a log that does not exist is no error, so this may be called before the first query.
void DNSDouble::ClearQueries() { std::filesystem::remove(dir_ / "queries.jsonl"); }

}  // namespace velto::testing
