// The Linux monitor: one netlink socket joined to the link, route and address groups, read on a
// strand of the executor it was given, and a request socket of its own for the snapshots.
#include <fcntl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "base/asio_context.h"  // MakeStrand
#include "base/format.h"
#include "base/thread_wait.h"
#include "engine/netmon/netmon.h"

namespace velto::netmon {

namespace {

namespace asio = boost::asio;
namespace nl = platform::netlink;

// The event side: the event socket, its readiness wait on the strand, the subscribers and the
// close flag. It is shared with the pending wait's handler, so a monitor destroyed from inside
// one of its own callbacks frees it only once that handler has returned; nothing waits.
class eventState : public std::enable_shared_from_this<eventState> {
 public:
  eventState(std::unique_ptr<nl::Socket> events, asio::any_io_executor strand, int fd,
             WarnFunc warn)
      : events_(std::move(events)),
        strand_(std::move(strand)),
        desc_(strand_, fd),
        warn_(std::move(warn)) {}

  // The next readiness wait; its handler runs on the strand.
  void arm() {
    desc_.async_wait(
        asio::posix::descriptor_base::wait_read,
        [self = shared_from_this()](const boost::system::error_code& ec) { self->onReadable(ec); });
  }

  std::function<void()> subscribe(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    const int id = next_++;
    subscribers_[id] = std::make_shared<std::function<void()>>(std::move(fn));
    return [weak = weak_from_this(), id] {
      if (std::shared_ptr<eventState> self = weak.lock()) {
        std::lock_guard lk(self->mu_);
        self->subscribers_.erase(id);
      }
    };
  }

  void close() {
    std::unique_lock lk(mu_);
    if (closed_) return;
    closed_ = true;
    // A callback under way on another thread ends before Close returns; one that calls Close
    // itself is not waited for.
    (void)cv_.Wait(lk, Context::Background(),
                   [&] { return !running_ || running_thread_ == std::this_thread::get_id(); });
    lk.unlock();
    // The wait ends (aborted) on the strand, where the descriptor is touched.
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->desc_.cancel(ec);
    });
  }

 private:
  bool closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

  void onReadable(const boost::system::error_code& ec) {
    if (!ec && !closed()) {
      Result<nl::EventRead> r = events_->DrainEvents();
      if (!r) {
        warn_(Sprintf("network change notifications failed: %v", r.error()));
      } else {
        if (r->Messages > 0 || r->Overrun) dispatch();
        if (!closed()) {
          arm();
          return;
        }
      }
    }
    boost::system::error_code ignored;
    desc_.close(ignored);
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
      cv_.NotifyAll();
    }
  }

  std::unique_ptr<nl::Socket> events_;
  asio::any_io_executor strand_;
  asio::posix::stream_descriptor desc_;  // a duplicate of the event socket, for its readiness
  WarnFunc warn_;
  std::mutex mu_;
  ContextCondition cv_;
  bool closed_ = false;
  bool running_ = false;
  std::thread::id running_thread_;
  int next_ = 0;
  std::map<int, std::shared_ptr<std::function<void()>>> subscribers_;
};

class linuxMonitor final : public Monitor {
 public:
  linuxMonitor(MonitorOptions opts, std::unique_ptr<nl::Socket> events,
               std::unique_ptr<nl::Socket> requests, int event_fd)
      : opts_(std::move(opts)), requests_(std::move(requests)) {
    if (!opts_.warn) opts_.warn = stderrWarn;
    events_ = std::make_shared<eventState>(std::move(events), MakeStrand(opts_.executor), event_fd,
                                           opts_.warn);
    events_->arm();
  }

  ~linuxMonitor() override { (void)Close(); }

  std::function<void()> Changed(std::function<void()> fn) override {
    return events_->subscribe(std::move(fn));
  }

  Result<Primary> Snapshot(const Context& ctx) override {
    if (Error e = ctx.Err()) return Fail(e);
    // One request on the socket at a time; concurrent snapshots take turns.
    std::lock_guard lk(request_mu_);
    Lookups lk2 = lookupsForSnapshot();
    return snapshotPrimary(ctx, lk2, opts_.warn);
  }

  // Nothing to cancel can fail on this platform: the result is always success.
  Status Close() override {
    events_->close();
    return {};
  }

 private:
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
  std::unique_ptr<nl::Socket> requests_;
  std::mutex request_mu_;
  std::shared_ptr<eventState> events_;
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
  return std::unique_ptr<Monitor>(std::move(mon));
}

}  // namespace velto::netmon
