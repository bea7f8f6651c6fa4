// The child coroutines of one operation, started and joined together. A parent that needs two or
// more coroutines at once (the two directions of a relay, the probes of one run, the racers of
// one lookup) starts them through a TaskGroup and waits for all of them before it returns:
//
//   TaskGroup g(ctx);
//   size_t up = g.Spawn(strand, upload(g.context(), ...));
//   size_t down = g.Spawn(strand, download(g.context(), ...));
//   Error first = co_await g.Wait(down);   // one child, in the order the parent needs
//   ...
//   g.Cancel();                            // the operation is over: stop whoever still runs
//   co_await g.Wait();                     // and join them
//
// A child reports through the Error it returns. A child that lets an exception escape has a bug;
// the group turns it into an error wrapping ErrTaskException (never into success) and cancels the
// group's context so that its siblings stop, and the parent sees the error where it waits for
// that child.
//
// Ownership and lifetime: the parent owns the group, normally a local of its coroutine frame.
// Children are handed the group's context, which ends when Cancel() is called, when the parent's
// context ends, or when a child throws. The group's bookkeeping is shared with the children, so a
// group destroyed while children still run (its parent's frame unwound by an exception, or torn
// down with its io_context) cancels them and stays valid for them until they end; no parent
// should rely on that: it waits for its children before it returns.
//
// Threads: every method may be called from any thread; children run on the executors given to
// Spawn (a strand, or a single-threaded executor, as Bind requires) and waiters are resumed on
// their own executors, never inline.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>

#include "base/context.h"
#include "base/error.h"

namespace velto {

inline const Error ErrTaskException = Error::Sentinel("task ended by an exception");
// Next() found no child left to report.
inline const Error ErrNoTasks = Error::Sentinel("no task left to wait for");

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent);
  ~TaskGroup();  // cancels the children still running
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // What the children run under; see the file comment for when it ends.
  const Context& context() const { return ctx_; }

  // Starts child on ex and returns its index (0, 1, ... in the order of the calls). The child may
  // start at once on the calling thread when that thread runs ex: hold no lock it takes.
  size_t Spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<Error> child);
  size_t Spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> child);

  // Cancels the group's context. The children are still to be waited for.
  void Cancel();

  // Waits for child i to end and returns its error (empty when it ended cleanly).
  boost::asio::awaitable<Error> Wait(size_t i);
  // Waits for every child started so far; the first failure among them in the order they ended.
  boost::asio::awaitable<Error> Wait();

  struct Ended {
    size_t index = 0;
    Error err;
  };
  // The next child to end that Next has not reported yet, in the order they ended; ctx's error if
  // ctx ends first, ErrNoTasks when every child started so far has been reported.
  boost::asio::awaitable<Result<Ended>> Next(Context ctx);

  struct State;

 private:
  std::shared_ptr<State> st_;
  Context ctx_;
};

}  // namespace velto
