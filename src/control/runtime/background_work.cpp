// The service's background context and its counted workers.
#include "control/runtime/background_work.h"

#include <boost/asio/strand.hpp>

namespace velto::control {

void backgroundWork::setContext(std::optional<Context> ctx) {
  if (!ctx) parent_.backgroundContextClearing();
  std::unique_lock lk(ctx_mu_);
  ctx_ = std::move(ctx);
}

Context backgroundWork::context() const {
  std::shared_lock lk(ctx_mu_);
  return ctx_ ? *ctx_ : Context::Background();
}

bool backgroundWork::startWorker(std::function<void()> fn) {
  std::lock_guard lk(admit_mu_);
  if (closing_) return false;
  return workers_.Go("control-worker", [fn = std::move(fn)](const Context&) { fn(); });
}

bool backgroundWork::spawn(IoPool& pool,
                           std::function<boost::asio::awaitable<void>(Context)> body) {
  std::lock_guard lk(admit_mu_);
  if (closing_) return false;
  // The body may start at once on this thread (when it runs the pool), under the admission
  // lock: no body takes that lock.
  return workers_.Spawn(boost::asio::make_strand(pool.executor()), std::move(body));
}

bool backgroundWork::closing() {
  std::lock_guard lk(admit_mu_);
  return closing_;
}

void backgroundWork::stopAdmission() {
  {
    std::lock_guard lk(admit_mu_);
    closing_ = true;
    workers_.StopAdmitting();
  }
  parent_.workerAdmissionStopped();
}

}  // namespace velto::control
