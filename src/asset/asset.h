// Rule assets: text files the daemon downloads and keeps on disk (the built-in split lists, the
// GFW list, the regional IP zones). Three building blocks shared by every kind:
//
//   - StaleOrMissing: whether a file is due for a new download;
//   - FetchHTTPTextToFileAtomicValidated: one download that either replaces the file completely
//     with content that passed the caller's check, or leaves it untouched;
//   - RefreshGroup: keyed background jobs, at most one per key, with a callback after a job that
//     changed something.
//
//   asset::RefreshGroup group(io.get_executor());
//   group.Start(path, [=](Context ctx) { return FetchList(ctx, path); }, [] { Regenerate(); });
//   ...
//   group.Stop();  // at shutdown: no new job, running ones see their context cancelled
//   group.Wait();
//
// Ownership and threads: the control service owns one RefreshGroup for the daemon's whole life and
// stops it when it closes. Start, Stop and Context are safe from any thread and never block on a
// job; jobs and callbacks run on strands of the executor the group was given, never on the
// caller's thread, and must not call Wait. The executor must outlive the group.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/worker_group.h"

namespace velto::http {
class Client;
}

namespace velto::asset {

// True when the file cannot be examined (absence included) or its modification time lies more
// than max_age before now; a file exactly max_age old is fresh. Links are followed.
bool StaleOrMissing(const std::string& path, Duration max_age, Time now);

// Reads the downloaded bytes from their start; an error rejects them.
using Validator = std::function<Status(std::istream&)>;

// Downloads url into dest with a GET (User-Agent set when user_agent is not empty) and replaces
// dest in one rename, only after the whole body arrived and `validate` (when given) accepted it.
// A body longer than max_body (0: the client's own limit) ends the copy. On every failure dest
// keeps its previous content (or stays absent) and the temporary file beside it
// (base name + ".download-" + digits) is removed. Errors: the context's error when it ended
// before the request, the directory or the rename; a request or transport error as it is;
// "http %d fetching %s: %s" (status, URL, up to 512 bytes of the body) for a status other than
// 200; "read body: %w" when the body cannot be read whole; "empty response body from %s";
// "validate downloaded asset: %w"; file errors as they are. The new file has mode 0644 and its
// directory is created with 0755 when missing.
boost::asio::awaitable<Status> FetchHTTPTextToFileAtomicValidated(Context ctx, http::Client client,
                                                                  std::string url, std::string dest,
                                                                  std::string user_agent,
                                                                  Validator validate,
                                                                  size_t max_body = 0);

// Keyed background refresh jobs; see the file comment.
class RefreshGroup {
 public:
  // A job reports whether it changed something; an error counts as no change.
  using Job = std::function<boost::asio::awaitable<Result<bool>>(Context)>;
  using Notify = std::function<void()>;

  explicit RefreshGroup(boost::asio::any_io_executor ex);
  ~RefreshGroup();  // Stop, then Wait
  RefreshGroup(const RefreshGroup&) = delete;
  RefreshGroup& operator=(const RefreshGroup&) = delete;

  // True when a job runs for the key afterwards: one started now, or the running one, which then
  // takes `notify` (when given) in place of its own callback. False once the group is stopped.
  // After a job that returned true, and while the group is open, the newest callback runs once in
  // the job's task; a callback registered while an earlier one runs gets its own run after it.
  // A job that returns false or an error frees its key without a callback; its error is dropped,
  // so a job that wants it seen reports it itself.
  bool Start(std::string key, Job job, Notify notify = nullptr);
  // Closes the group for good and cancels its context; does not wait.
  void Stop();
  // Blocks until every job task has ended.
  void Wait();
  // The same wait for a coroutine, which parks no thread.
  boost::asio::awaitable<void> Join();
  // The context every job runs with; cancelled only by Stop.
  const Context& context() const;
  // The group's context, or the background context for an absent group.
  static Context ContextOf(const RefreshGroup* group);

 private:
  struct Entry {
    Notify notify;
    uint64_t revision = 0;
  };
  boost::asio::awaitable<void> Run(std::string key, std::shared_ptr<Entry> entry, Job job,
                                   Context ctx);
  void Forget(const std::string& key, const std::shared_ptr<Entry>& entry);

  boost::asio::any_io_executor ex_;
  std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<Entry>> jobs_;
  // Last, so that it is destroyed first: its destructor waits for the jobs, which use the members
  // above.
  WorkerGroup workers_;
};

}  // namespace velto::asset
