#include <boost/asio/strand.hpp>
#include <exception>

#include "asset/asset.h"

namespace velto::asset {

RefreshGroup::RefreshGroup(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

RefreshGroup::~RefreshGroup() {
  Stop();
  Wait();
}

bool RefreshGroup::Start(std::string key, Job job, Notify notify) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lk(mu_);
    if (closed_ || workers_.context().Done()) return false;
    if (auto it = jobs_.find(key); it != jobs_.end()) {
      if (notify) {
        it->second->notify = std::move(notify);
        ++it->second->revision;
      }
      return true;
    }
    entry = std::make_shared<Entry>();
    entry->notify = std::move(notify);
    jobs_.emplace(key, entry);
  }
  // Spawned outside the lock: a strand may start the job on this thread at once, and the job
  // takes the lock.
  auto strand = boost::asio::make_strand(ex_);
  bool started = workers_.Spawn(strand, [this, key, entry, job = std::move(job)](Context ctx) {
    return Run(key, entry, job, std::move(ctx));
  });
  if (!started) {
    // Stopped between the table entry and the spawn: nothing runs for it.
    Forget(key, entry);
    return false;
  }
  return true;
}

boost::asio::awaitable<void> RefreshGroup::Run(std::string key, std::shared_ptr<Entry> entry,
                                               Job job, Context ctx) {
  bool changed = false;
  try {
    Result<bool> r = co_await job(ctx);
    changed = r.has_value() && *r;
  } catch (const std::exception&) {
    // A job that throws has not replaced anything that its callback could announce.
    changed = false;
  }
  while (changed) {
    Notify notify;
    uint64_t revision = 0;
    {
      std::lock_guard lk(mu_);
      if (closed_ || ctx.Done() || !entry->notify) break;
      notify = entry->notify;
      revision = entry->revision;
    }
    notify();
    std::lock_guard lk(mu_);
    // A request that came while the callback ran replaced it: run the newer one, once.
    if (entry->revision == revision) break;
  }
  Forget(key, entry);
}

void RefreshGroup::Forget(const std::string& key, const std::shared_ptr<Entry>& entry) {
  std::lock_guard lk(mu_);
  if (auto it = jobs_.find(key); it != jobs_.end() && it->second == entry) jobs_.erase(it);
}

void RefreshGroup::Stop() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  workers_.Cancel();
}

void RefreshGroup::Wait() { workers_.Wait(); }

boost::asio::awaitable<void> RefreshGroup::Join() { return workers_.Join(); }

const Context& RefreshGroup::context() const { return workers_.context(); }

Context RefreshGroup::ContextOf(const RefreshGroup* group) {
  return group ? group->context() : Context::Background();
}

}  // namespace velto::asset
