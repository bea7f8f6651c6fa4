#include "base/io_pool.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace velto {

namespace asio = boost::asio;

struct IoPool::Impl {
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

  explicit Impl(Options o)
      : datagram_io(1),
        guard(io.get_executor()),
        datagram_guard(datagram_io.get_executor()),
        datagram(o.datagramThread) {
    const int n = std::max(o.threads, 1);
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }

  asio::io_context io;
  asio::io_context datagram_io;  // a concurrency hint of one: run by one thread
  std::optional<Guard> guard;
  std::optional<Guard> datagram_guard;
  const bool datagram;
  std::mutex mu;  // the datagram thread's start against Stop
  bool datagram_started = false;
  bool stopping = false;
  std::vector<std::thread> threads;
  std::once_flag stopped;
};

IoPool::IoPool() : IoPool(Options{}) {}

IoPool::IoPool(Options o) : impl_(std::make_unique<Impl>(o)) {}

IoPool::~IoPool() { Stop(); }

asio::any_io_executor IoPool::executor() const { return impl_->io.get_executor(); }

asio::any_io_executor IoPool::datagramExecutor() const {
  if (!impl_->datagram) return impl_->io.get_executor();
  // Started by the first who asks: a daemon that never relays a datagram never runs it.
  std::lock_guard lk(impl_->mu);
  if (!impl_->datagram_started && !impl_->stopping) {
    impl_->datagram_started = true;
    impl_->threads.emplace_back([impl = impl_.get()] { impl->datagram_io.run(); });
  }
  return impl_->datagram_io.get_executor();
}

int IoPool::threads() const {
  std::lock_guard lk(impl_->mu);
  return static_cast<int>(impl_->threads.size());
}

bool IoPool::RunsInThisThread() const {
  return impl_->io.get_executor().running_in_this_thread() ||
         impl_->datagram_io.get_executor().running_in_this_thread();
}

Error IoPool::RunMain(asio::awaitable<Error> main) {
  return asio::co_spawn(asio::make_strand(executor()), std::move(main), asio::use_future).get();
}

void IoPool::Stop() {
  std::call_once(impl_->stopped, [this] {
    {
      std::lock_guard lk(impl_->mu);
      impl_->stopping = true;
    }
    impl_->guard.reset();
    impl_->datagram_guard.reset();
    impl_->io.stop();
    impl_->datagram_io.stop();
    for (std::thread& t : impl_->threads) t.join();
  });
}

}  // namespace velto
