/*
 * Builds throwaway network namespaces by running the `ip` tool in child processes, then gives
 * tests ways to work inside them. A namespace is known by its name under /run/netns: commands
 * reach it through "ip netns exec", and threads through setns on that path. Since setns moves one
 * thread, code that must open sockets inside runs on a thread started for it, either for one call
 * or for the life of an io_context. The topology joins two such namespaces with veth pairs and can
 * rebuild the client one in place, while the TUN helpers read and classify the packets the kernel
 * routes into a device.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>

#include "base/format.h"
#include "support/child_process.h"

namespace velto::testing {

// The child's exit code is folded into the error with the whole command line, as in "ip netns add
// x: exit 1", so a failed setup step names itself.
Status RunCommand(const std::vector<std::string>& argv) {
  pid_t pid = Spawn(argv);
  int rc = WaitExit(pid, std::chrono::seconds(30));
  if (rc != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    return Fail(errors::Errorf("%s: exit %d", cmd, rc));
  }
  return {};
}

namespace {

// Removes the namespaces named after test programs that are gone (killed before their process
// guard's reaper could run, or from a machine that rebooted with /run kept): "velto-t<pid>-<n>"
// whose pid no process has.
void RemoveOrphanedNamespaces() {
  // With the error_code overload a missing /run/netns gives an empty iteration instead of an
  // exception, as on a machine where no namespace was made yet.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename().string();
    int pid = 0, n = 0, used = 0;
    // %n stores how many characters were consumed and is not counted in the result, so the length
    // check rejects trailing text: "velto-t12-3x" converts both numbers but consumes 11 of 12
    // characters. A pid of 0 or less is refused because kill would take it for a process group.
    if (std::sscanf(name.c_str(), "velto-t%d-%d%n", &pid, &n, &used) != 2 ||
        used != static_cast<int>(name.size()) || pid <= 0) {
      continue;
    }
    // Signal 0 delivers nothing and only tests for existence. A failure with EPERM still means
    // that a process has the pid, so ESRCH alone counts as gone.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // its program still runs
    (void)RunCommand({"ip", "netns", "del", name});
  }
}

}  // namespace

Result<std::unique_ptr<NetNamespace>> NetNamespace::Create() {
  // The sweep runs once per process, before the first name is made; concurrent first callers wait
  // for it to finish.
  static std::once_flag swept;
  std::call_once(swept, RemoveOrphanedNamespaces);
  static std::atomic<int> counter{0};
  // The atomic counter keeps names distinct between threads: pid 4121 gets velto-t4121-0, then
  // velto-t4121-1. The orphan sweep parses this same format, so the two must change together.
  std::string name = Sprintf("velto-t%d-%d", getpid(), counter.fetch_add(1));
  // The name is this process's own: one that exists already was left by an earlier test process
  // that had the same pid and was killed before it could remove it.
  std::error_code ec;
  if (std::filesystem::exists("/run/netns/" + name, ec)) {
    (void)RunCommand({"ip", "netns", "del", name});
  }
  if (Status st = RunCommand({"ip", "netns", "add", name}); !st) return Fail(st.error());
  // From here the object owns the namespace, so a failing Setup deletes it again on the way out.
  std::unique_ptr<NetNamespace> ns(new NetNamespace(name));
  if (Status st = ns->Setup(); !st) return Fail(st.error());
  return ns;
}

// The name stays the same, so pointers to this object and commands wrapped later reach the new
// namespace. Setup has to run again because loopback state and the ICMP settings belong to the
// namespace that was deleted.
Status NetNamespace::Remake() {
  if (Status st = RunCommand({"ip", "netns", "del", name_}); !st) return st;
  if (Status st = RunCommand({"ip", "netns", "add", name_}); !st) return st;
  return Setup();
}

Status NetNamespace::Setup() const {
  if (Status st = Run({"ip", "link", "set", "lo", "up"}); !st) return st;
  // A port nothing listens on must refuse at once: the tests' dead servers rely on it. The
  // kernel's token bucket for ICMP errors is shared by the whole machine, so with many tests
  // probing closed ports at once a refusal could be dropped and a query left waiting on a test's
  // fake clock for ever. Inside the namespace no ICMP type is rate-limited.
  return Run({"sh", "-c",
              "echo 0 > /proc/sys/net/ipv4/icmp_ratemask && "
              "{ [ ! -e /proc/sys/net/ipv6/icmp/ratemask ] || "
              "echo > /proc/sys/net/ipv6/icmp/ratemask; }"});
}

// The thread is joined before returning, which is why fn and result can be captured by reference.
// The calling thread never changes namespace. An exception leaving fn would end the process, so
// failures have to come back as a Status.
Status RunInNamespace(const NetNamespace* ns, const std::function<Status()>& fn) {
  Status result;
  std::thread([&] {
    if (ns != nullptr) {
      if (Status st = ns->Enter(); !st) {
        result = st;
        return;
      }
    }
    result = fn();
  }).join();
  return result;
}

// The status covers making and entering the namespace, since fn returns nothing. The namespace is
// deleted on return, after fn's thread has been joined.
Status InNewNamespace(const std::function<void()>& fn) {
  Result<std::unique_ptr<NetNamespace>> ns = NetNamespace::Create();
  if (!ns) return Fail(ns.error());
  return RunInNamespace(ns->get(), [&] {
    fn();
    return Status{};
  });
}

NetNamespace::~NetNamespace() { (void)RunCommand({"ip", "netns", "del", name_}); }

std::vector<std::string> NetNamespace::Wrap(std::vector<std::string> argv) const {
  std::vector<std::string> out = {"ip", "netns", "exec", name_};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

Status NetNamespace::Run(std::vector<std::string> argv) const { return RunCommand(Wrap(argv)); }

Status NetNamespace::RunBatch(const std::string& lines) const {
  // The namespace name and the thread id together keep concurrent batches in separate files, for
  // example /tmp/velto-t4121-0-batch-4125.
  const std::string path = Sprintf("/tmp/%s-batch-%d", name_, static_cast<int>(gettid()));
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs(lines.c_str(), f);
    std::fclose(f);
  } else {
    return Fail(errors::Errorf("write %s: %s", path, std::string(strerror(errno))));
  }
  Status st = Run({"ip", "-batch", path});
  std::remove(path.c_str());
  return st;
}

// Affects the calling thread, and threads it starts afterwards inherit the namespace. Nothing here
// moves a thread back, so call it on one that can stay inside.
Status NetNamespace::Enter() const {
  const std::string path = "/run/netns/" + name_;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errors::Errorf("open %s: %s", path, std::string(strerror(errno))));
  int rc = setns(fd, CLONE_NEWNET);
  // Saved before close, which may overwrite errno.
  int err = errno;
  close(fd);
  if (rc != 0) return Fail(errors::Errorf("setns %s: %s", name_, std::string(strerror(err))));
  return {};
}

// Waits until the thread has tried to enter, so entered() is settled once the constructor returns.
// On a failure the loop still runs, in the namespace the thread started in, so check entered()
// before relying on isolation. work_ is initialized before the thread starts and keeps run() from
// returning while no coroutine is queued.
NamespaceLoop::NamespaceLoop(const NetNamespace* ns) : strand_(boost::asio::make_strand(io_)) {
  std::promise<Error> entered;
  auto fut = entered.get_future();
  thread_ = std::thread([this, ns, &entered] {
    Error err;
    if (ns != nullptr) {
      if (Status st = ns->Enter(); !st) err = st.error();
    }
    entered.set_value(err);
    io_.run();
  });
  entered_ = fut.get();
}

// stop() makes run() return even with operations pending; their coroutines are not resumed. The
// join comes before the members are destroyed because the thread uses io_.
NamespaceLoop::~NamespaceLoop() {
  work_.reset();
  io_.stop();
  thread_.join();
}

}  // namespace velto::testing

// ---- the topology of the network tests ----

namespace velto::testing {

// Output is read to its end before waiting for the exit, so a child that writes more than the pipe
// holds cannot block against a parent that is waiting for it.
Result<std::string> OutputIn(const NetNamespace& ns, const std::vector<std::string>& argv) {
  Result<PipedChild> child = SpawnPiped(ns.Wrap(argv));
  if (!child) return Fail(child.error());
  ::close(child->stdin_fd);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(child->stdout_fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(child->stdout_fd);
  int rc = WaitExit(child->pid, std::chrono::seconds(30));
  if (rc != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    return Fail(errors::Errorf("%s: exit %d", cmd, rc));
  }
  return out;
}

Result<std::unique_ptr<Topology>> Topology::Create(TopologyOptions opts) {
  std::unique_ptr<Topology> t(new Topology());
  auto client = NetNamespace::Create();
  if (!client) return Fail(client.error());
  auto internet = NetNamespace::Create();
  if (!internet) return Fail(internet.error());
  t->client_ = std::move(*client);
  t->internet_ = std::move(*internet);
  t->uplinks_ = std::move(opts.uplinks);
  const int count = !t->uplinks_.empty() ? 0 : opts.second_uplink ? 2 : 1;
  for (int i = 0; i < count; ++i) {
    Uplink u;
    u.dev = Sprintf("veth%d", i);
    u.peer_dev = Sprintf("peer%d", i);
    u.v4 = Sprintf("10.60.%d.2", i + 1);
    u.peer_v4 = Sprintf("10.60.%d.1", i + 1);
    u.v6 = Sprintf("fd60:%d::2", i + 1);
    u.peer_v6 = Sprintf("fd60:%d::1", i + 1);
    u.metric = 100 * (i + 1);
    t->uplinks_.push_back(u);
  }
  t->default_routes_ = opts.default_routes;
  std::vector<std::vector<std::string>> internet_cmds = {
      {"ip", "addr", "add", std::string(kInternetHostV4) + "/32", "dev", "lo"},
      {"ip", "-6", "addr", "add", std::string(kInternetHostV6) + "/128", "dev", "lo", "nodad"}};
  if (Status st = t->AddUplinks({}, internet_cmds); !st) return Fail(st.error());
  return t;
}

Status Topology::AddUplinks(const std::vector<std::vector<std::string>>& ends,
                            std::vector<std::vector<std::string>> internet_cmds) {
  const NetNamespace& c = *client_;
  const NetNamespace& n = *internet_;
  std::vector<std::vector<std::string>> client_cmds;
  for (size_t i = 0; i < uplinks_.size(); ++i) {
    const Uplink& u = uplinks_[i];
    // Made in the client namespace, the peer end moved to the internet one.
    std::vector<std::string> add = {"ip", "link", "add", u.dev};
    // A row of ends holds client index, client MAC, peer index, peer MAC, in the order
    // RemakeClient collects them. With no rows the kernel picks these values.
    if (i < ends.size()) add.insert(add.end(), {"index", ends[i][0], "address", ends[i][1]});
    add.insert(add.end(), {"type", "veth", "peer", "name", u.peer_dev});
    if (i < ends.size()) add.insert(add.end(), {"index", ends[i][2], "address", ends[i][3]});
    add.insert(add.end(), {"netns", n.name()});
    client_cmds.push_back(add);
    client_cmds.push_back({"ip", "addr", "add", u.v4 + "/24", "dev", u.dev});
    client_cmds.push_back({"ip", "-6", "addr", "add", u.v6 + "/64", "dev", u.dev, "nodad"});
    client_cmds.push_back({"ip", "link", "set", u.dev, "up"});
    internet_cmds.push_back({"ip", "addr", "add", u.peer_v4 + "/24", "dev", u.peer_dev});
    internet_cmds.push_back(
        {"ip", "-6", "addr", "add", u.peer_v6 + "/64", "dev", u.peer_dev, "nodad"});
    internet_cmds.push_back({"ip", "link", "set", u.peer_dev, "up"});
  }
  // Added after the links are up and have addresses, since the kernel refuses a route whose
  // gateway it cannot reach.
  if (default_routes_) {
    for (const Uplink& u : uplinks_) {
      const std::string metric = std::to_string(u.metric);
      client_cmds.push_back(
          {"ip", "route", "add", "default", "via", u.peer_v4, "dev", u.dev, "metric", metric});
      client_cmds.push_back({"ip", "-6", "route", "add", "default", "via", u.peer_v6, "dev", u.dev,
                             "metric", metric});
    }
  }
  // Client commands go first: they create the pairs and place the peer ends in the internet
  // namespace, where the second list configures them.
  for (const auto& cmd : client_cmds) {
    if (Status st = c.Run(cmd); !st) return st;
  }
  for (const auto& cmd : internet_cmds) {
    if (Status st = n.Run(cmd); !st) return st;
  }
  return {};
}

Status Topology::RemakeClient() {
  // Each uplink's index and MAC address, then its peer end's: kept, so the link-local addresses
  // and every "link_index" read as before.
  std::vector<std::vector<std::string>> ends;
  for (const Uplink& u : uplinks_) {
    std::vector<std::string> e;
    for (const auto& [ns, dev] : {std::pair{client_.get(), u.dev}, {internet_.get(), u.peer_dev}}) {
      for (const char* file : {"ifindex", "address"}) {
        // "ip netns exec" mounts a /sys that shows the namespace's own devices; a thread that
        // merely called setns would still see the old mount.
        Result<std::string> got = OutputIn(*ns, {"cat", "/sys/class/net/" + dev + "/" + file});
        if (!got) return Fail(got.error());
        std::string v = *got;
        while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
        e.push_back(v);
      }
    }
    ends.push_back(std::move(e));
  }
  // Each pair is deleted first, both ends at once: a deleted namespace takes its veth pairs with
  // it only when the kernel's namespace cleanup gets to it, later, and until then the peer end
  // would still hold its name and index in the internet namespace.
  for (const Uplink& u : uplinks_) {
    if (Status st = client_->Run({"ip", "link", "del", u.dev}); !st) return st;
  }
  if (Status st = client_->Remake(); !st) return st;
  // No extra internet commands this time: that namespace was kept, and so were the host addresses
  // on its loopback. The peer addresses went with the deleted pairs and are added again.
  return AddUplinks(ends, {});
}

int Topology::IfIndex(const std::string& dev) const {
  Result<std::string> out = OutputIn(*client_, {"cat", "/sys/class/net/" + dev + "/ifindex"});
  if (!out) return 0;
  return std::atoi(out->c_str());
}

Status Topology::AddPersistentTun(const std::string& name) {
  // A device made this way stays without a process holding it open, unlike TestTun's, and goes
  // with the namespace.
  if (Status st = client_->Run({"ip", "tuntap", "add", "dev", name, "mode", "tun"}); !st) {
    return st;
  }
  return client_->Run({"ip", "link", "set", name, "up"});
}

Result<std::unique_ptr<TestTun>> TestTun::Open(const NetNamespace& ns, const std::string& name) {
  int fd = -1;
  Status opened = RunInNamespace(&ns, [&]() -> Status {
    // Opened on the thread inside ns, because the device is created in the namespace the
    // descriptor was opened in. The descriptor itself belongs to the process and stays usable
    // after that thread ends.
    fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return Fail(errors::Errorf("open /dev/net/tun: %s", std::string(strerror(errno))));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    // At most 15 characters are copied into the zeroed struct, so the name stays terminated.
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
      Error e = errors::Errorf("TUNSETIFF %s: %s", name, std::string(strerror(errno)));
      ::close(fd);
      fd = -1;
      return Fail(e);
    }
    return {};
  });
  if (!opened) return Fail(opened.error());
  std::unique_ptr<TestTun> tun(new TestTun(fd, name));
  if (Status st = ns.Run({"ip", "link", "set", name, "up"}); !st) return Fail(st.error());
  return tun;
}

TestTun::~TestTun() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::vector<uint8_t>> TestTun::ReadPacket(
    const std::function<bool(const std::vector<uint8_t>&)>& match,
    std::chrono::milliseconds limit) {
  // One fixed deadline for the whole call, so unrelated packets cannot extend the wait. Packets
  // that do not match are consumed and lost to later calls.
  const auto until = std::chrono::steady_clock::now() + limit;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(errors::Errorf("no matching packet on %s", name_));
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    // A TUN read returns one whole packet, and the 65536-byte buffer holds the largest ordinary IP
    // packet.
    ssize_t got = ::read(fd_, buf.data(), buf.size());
    if (got <= 0) continue;
    std::vector<uint8_t> pkt(buf.begin(), buf.begin() + got);
    if (match(pkt)) return pkt;
  }
}

bool IsTCPSyn(const std::vector<uint8_t>& p, uint16_t port) {
  if (p.empty()) return false;
  size_t l4 = 0;
  const int version = p[0] >> 4;
  if (version == 4) {
    if (p.size() < 20 || p[9] != 6) return false;
    // The low nibble counts 32-bit words, so a first byte of 0x45 puts the TCP header at 5 * 4 =
    // 20; options move it further.
    l4 = static_cast<size_t>(p[0] & 0x0f) * 4;
  } else if (version == 6) {
    if (p.size() < 40 || p[6] != 6) return false;  // no extension headers on a plain SYN
    l4 = 40;
  } else {
    return false;
  }
  // The flags byte is at offset 13 of the TCP header, so 14 bytes must be present.
  if (p.size() < l4 + 14) return false;
  // Network byte order: bytes 0x01 0xBB give 443.
  const uint16_t dport = static_cast<uint16_t>(p[l4 + 2] << 8 | p[l4 + 3]);
  const uint8_t flags = p[l4 + 13];
  // A SYN has flags 0x02 and passes; the SYN-ACK answering it has 0x12 and is refused by the ACK
  // bit.
  return dport == port && (flags & 0x02) != 0 && (flags & 0x10) == 0;
}

}  // namespace velto::testing
