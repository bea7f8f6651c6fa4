// The Linux monitor: one netlink socket joined to the link, route and address groups, read on a
// strand of the executor it was given, and a request socket of its own for the snapshots.
#include <fcntl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/asio_context.h"
#include "base/format.h"
#include "base/worker_group.h"
#include "engine/netmon/netmon.h"

namespace velto::netmon {

namespace {

namespace asio = boost::asio;
namespace nl = platform::netlink;

class linuxMonitor final : public Monitor {
 public:
  linuxMonitor(MonitorOptions opts, std::unique_ptr<nl::Socket> events,
               std::unique_ptr<nl::Socket> requests, int event_fd)
      : opts_(std::move(opts)),
        events_(std::move(events)),
        requests_(std::move(requests)),
        strand_(MakeStrand(opts_.executor)),
        desc_(strand_, event_fd) {
    if (!opts_.warn) opts_.warn = stderrWarn;
  }

  ~linuxMonitor() override {
    (void)Close();
    group_.Wait();
  }

  void start() {
    (void)group_.Spawn(strand_, [this](Context ctx) { return readLoop(std::move(ctx)); });
  }

  std::function<void()> Changed(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    const int id = next_++;
    subscribers_[id] = std::make_shared<std::function<void()>>(std::move(fn));
    return [this, id] {
      std::lock_guard lk(mu_);
      subscribers_.erase(id);
    };
  }

  Result<Primary> Snapshot(const Context& ctx) override {
    if (Error e = ctx.Err()) return Fail(e);
    // One request on the socket at a time; concurrent snapshots take turns.
    std::lock_guard lk(request_mu_);
    Lookups lk2 = lookupsForSnapshot();
    return snapshotPrimary(ctx, lk2, opts_.warn);
  }

  Status Close() override {
    std::unique_lock lk(mu_);
    if (closed_) return close_result_;
    closed_ = true;
    // A callback under way on another thread ends before Close returns; one that calls Close
    // itself is not waited for.
    cv_.wait(lk, [&] { return !running_ || running_thread_ == std::this_thread::get_id(); });
    lk.unlock();
    group_.Cancel();
    return close_result_;
  }

 private:
  asio::awaitable<void> readLoop(Context ctx) {
    for (;;) {
      Status waited = co_await Bind(
          ctx, desc_.async_wait(asio::posix::descriptor_base::wait_read, asio::deferred));
      if (!waited) break;
      Result<nl::EventRead> r = events_->DrainEvents();
      if (!r) {
        opts_.warn(Sprintf("network change notifications failed: %v", r.error()));
        break;
      }
      if (r->Messages > 0 || r->Overrun) dispatch();
    }
    boost::system::error_code ec;
    desc_.close(ec);
  }

  void dispatch() {
    std::vector<std::shared_ptr<std::function<void()>>> subs;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      for (auto& [id, fn] : subscribers_) subs.push_back(fn);
    }
    for (const auto& fn : subs) {
      {
        std::lock_guard lk(mu_);
        if (closed_) return;
        running_ = true;
        running_thread_ = std::this_thread::get_id();
      }
      (*fn)();
      {
        std::lock_guard lk(mu_);
        running_ = false;
      }
      cv_.notify_all();
    }
  }

  // The selection's lookups: the given ones, the rest over the request socket. The address and
  // link dumps are read at most once per family per snapshot.
  Lookups lookupsForSnapshot() {
    Lookups lk = opts_.lookups;
    nl::Socket* sock = requests_.get();
    auto links = std::make_shared<std::optional<Result<nl::Dump>>>();
    auto linkDump = [sock, links]() -> const Result<nl::Dump>& {
      if (!*links) *links = sock->DumpLinks(Context::Background());
      return **links;
    };
    if (!lk.routes) {
      lk.routes = [sock](const Context& ctx,
                         AddressFamily family) -> Result<std::vector<RouteRow>> {
        Result<nl::Dump> d = sock->DumpRoutes(ctx, netmonKernelFamily(family));
        if (!d) return Fail(d.error());
        std::vector<RouteRow> rows;
        for (RouteRow& r : d->Routes) {
          if (r.Table == RT_TABLE_MAIN && r.Type == RTN_UNICAST) rows.push_back(std::move(r));
        }
        return rows;
      };
    }
    if (!lk.ifName) {
      // Names from the link dump of the monitor's namespace, not if_indextoname, which asks
      // the calling thread's.
      lk.ifName = [linkDump](int index) -> Result<std::string> {
        const Result<nl::Dump>& d = linkDump();
        if (!d) return Fail(d.error());
        for (const nl::Link& l : d->Links) {
          if (l.Index == index) return l.Name;
        }
        return Fail(Error::New("no such network interface"));
      };
    }
    if (!lk.ifMetric && opts_.interfaceMetric) {
      auto metric = opts_.interfaceMetric;
      auto name = lk.ifName;
      lk.ifMetric = [metric, name](AddressFamily family, const RouteRow& row) -> Result<uint32_t> {
        const int index = rowNextHop(row).IfIndex;
        Result<std::string> n = name(index);
        return metric(family, index, n ? *n : std::string());
      };
    }
    if (!lk.ifUsable) {
      auto addrs = std::make_shared<std::map<AddressFamily, Result<nl::Dump>>>();
      lk.ifUsable = [sock, addrs](AddressFamily family, const RouteRow& row) -> Result<bool> {
        auto it = addrs->find(family);
        if (it == addrs->end()) {
          it = addrs
                   ->emplace(family,
                             sock->DumpAddresses(Context::Background(), netmonKernelFamily(family)))
                   .first;
        }
        if (!it->second) return Fail(it->second.error());
        const int index = rowNextHop(row).IfIndex;
        for (const nl::Address& a : it->second->Addresses) {
          if (a.Index == index && usablePrimaryAddress(a, family)) return true;
        }
        return false;
      };
    }
    return lk;
  }

  MonitorOptions opts_;
  std::unique_ptr<nl::Socket> events_;
  std::unique_ptr<nl::Socket> requests_;
  std::mutex request_mu_;
  asio::any_io_executor strand_;
  asio::posix::stream_descriptor desc_;  // a duplicate of the event socket, for its readiness

  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  Status close_result_;
  bool running_ = false;
  std::thread::id running_thread_;
  int next_ = 0;
  std::map<int, std::shared_ptr<std::function<void()>>> subscribers_;

  WorkerGroup group_;  // the read loop; last, so it ends before the members it uses go
};

}  // namespace

Result<std::unique_ptr<Monitor>> New(MonitorOptions opts) {
  if (!opts.executor) return Fail(Error::New("network monitor needs an executor"));
  Result<std::unique_ptr<nl::Socket>> events =
      nl::Socket::Open({RTNLGRP_LINK, RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE, RTNLGRP_IPV4_IFADDR,
                        RTNLGRP_IPV6_IFADDR});
  if (!events)
    return Fail(errors::Errorf("register netlink change notification: %w", events.error()));
  if (opts.receiveBuffer > 0) {
    if (Status st = (*events)->SetReceiveBuffer(opts.receiveBuffer); !st) return Fail(st.error());
  }
  Result<std::unique_ptr<nl::Socket>> requests = nl::Socket::Open();
  if (!requests) return Fail(requests.error());
  int fd = ::fcntl((*events)->fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    return Fail(Error::FromCode(std::error_code(errno, std::generic_category()), "netlink dup"));
  }
  auto mon =
      std::make_unique<linuxMonitor>(std::move(opts), std::move(*events), std::move(*requests), fd);
  mon->start();
  return std::unique_ptr<Monitor>(std::move(mon));
}

}  // namespace velto::netmon
