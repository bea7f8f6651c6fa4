#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <cerrno>
#include <cstring>
#include <future>

#include "base/format.h"
#include "support/child_process.h"

namespace velto::testing {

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

Result<std::unique_ptr<NetNamespace>> NetNamespace::Create() {
  static std::atomic<int> counter{0};
  std::string name = Sprintf("velto-t%d-%d", getpid(), counter.fetch_add(1));
  // The name is this process's own: one that exists already was left by an earlier test process
  // that had the same pid and was killed before it could remove it.
  std::error_code ec;
  if (std::filesystem::exists("/run/netns/" + name, ec)) {
    (void)RunCommand({"ip", "netns", "del", name});
  }
  if (Status st = RunCommand({"ip", "netns", "add", name}); !st) return Fail(st.error());
  std::unique_ptr<NetNamespace> ns(new NetNamespace(name));
  if (Status st = ns->Run({"ip", "link", "set", "lo", "up"}); !st) return Fail(st.error());
  // A port nothing listens on must refuse at once: the tests' dead servers rely on it. The
  // kernel's token bucket for ICMP errors is shared by the whole machine, so with many tests
  // probing closed ports at once a refusal could be dropped and a query left waiting on a test's
  // fake clock for ever. Inside the namespace no ICMP type is rate-limited.
  if (Status st = ns->Run({"sh", "-c",
                           "echo 0 > /proc/sys/net/ipv4/icmp_ratemask && "
                           "{ [ ! -e /proc/sys/net/ipv6/icmp/ratemask ] || "
                           "echo > /proc/sys/net/ipv6/icmp/ratemask; }"});
      !st) {
    return Fail(st.error());
  }
  return ns;
}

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

Status NetNamespace::Enter() const {
  const std::string path = "/run/netns/" + name_;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errors::Errorf("open %s: %s", path, std::string(strerror(errno))));
  int rc = setns(fd, CLONE_NEWNET);
  int err = errno;
  close(fd);
  if (rc != 0) return Fail(errors::Errorf("setns %s: %s", name_, std::string(strerror(err))));
  return {};
}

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

NamespaceLoop::~NamespaceLoop() {
  work_.reset();
  io_.stop();
  thread_.join();
}

}  // namespace velto::testing
