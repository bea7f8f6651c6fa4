// The one I/O pool of a process: an io_context run by a few threads, and beside it a second
// io_context run by one thread of its own for datagrams. The process's root builds it once and
// hands its executors down; everything that waits on the network runs on them.
//
//   IoPool pool(IoPool::Options{.threads = 2});
//   server.Start(pool.executor(), pool.datagramExecutor());
//   ...
//   pool.Stop();          // or the destructor: both loops end, their threads are joined
//
// Why a datagram thread: a pool thread that takes a socket's readiness wakes another to wait for
// the next, which a datagram relayed to the tunnel and its answer relayed back would meet four
// times; on one thread of their own they wake only that thread. The datagram io_context is made
// with a concurrency hint of one, so it takes no locks it does not need.
//
// Lifetime: both loops keep running while they have nothing to do, until Stop. Work still queued
// or suspended then is destroyed with the io_contexts when the pool goes, so owners stop what
// they run on it (close their sockets, cancel and wait for their coroutines) before that.
//
// Threads: executor() and datagramExecutor() may be called from any thread; RunMain from a thread
// that is not the pool's. Stop may be called
// from any thread but the pool's own (it joins them); later calls do nothing.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "base/error.h"

namespace velto {

class IoPool {
 public:
  struct Options {
    int threads = 2;  // threads of the main io_context; at least one runs
    bool datagramThread = true;
  };
  IoPool();
  explicit IoPool(Options o);
  ~IoPool();  // stops
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  boost::asio::any_io_executor executor() const;
  // The single-threaded datagram executor, whose thread starts with the first call; the main
  // executor when the pool was made without it.
  boost::asio::any_io_executor datagramExecutor() const;
  // The threads the pool runs, the datagram thread included once started.
  int threads() const;
  // Whether the calling thread is one of the pool's.
  bool RunsInThisThread() const;

  void Stop();

  // Runs the process's main coroutine on a strand of the pool and blocks the calling thread, the
  // process's own first thread, until it ends; what it threw is thrown here. Only a process's
  // root waits like this: everything below it is a coroutine on the pool, and a pool thread
  // never calls it.
  Error RunMain(boost::asio::awaitable<Error> main);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto
