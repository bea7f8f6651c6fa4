/*
 * Logs requests around their handlers and keeps the debug lines of polled routes from slowing the
 * replies. The middleware wraps the next step in logRequest, which notes the time and the
 * request's facts, awaits the step and then picks one outlet: the service log for commands,
 * diaglog for other requests, the trace queue for polls while debugging is on. The queue is
 * created on first use and drained by one worker; a line that finds no room is counted, and the
 * worker reports the count later.
 */
#include "base/format.h"
#include "control/server/internal.h"
#include "log/diaglog/diaglog.h"

namespace velto::control::server {

namespace {
bool IsPoll(const Request& r) {
  return r.method == "GET" &&
         (r.path == "/v1/status" || r.path == "/v1/traffic" || r.path == "/v1/version");
}
}  // namespace

std::string controlTraceTime(Time t) { return t.FormatRFC3339Nano(); }

bool controlRequestLogImportant(const Request& r) {
  // The agent's report is a POST, which the method test below would log at INFO as a command; this
  // sends it to the debug log.
  if (r.path == "/v1/proxy/system-proxy/agent") return false;
  return r.method != "GET" && r.method != "HEAD" && r.method != "OPTIONS";
}

bool controlTrace::Offer(std::string line) {
  {
    std::lock_guard lock(mu_);
    // Test and push share one lock, so concurrent offers cannot exceed the capacity: with 128
    // lines waiting, the next is refused.
    if (lines_.size() >= kCapacity) return false;
    lines_.push_back(std::move(line));
  }
  cond_.NotifyOne();
  return true;
}

void controlTrace::Drain(const Context& ctx, std::atomic<uint64_t>& dropped,
                         const std::function<void(const std::string&)>& write) {
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(mu_);
      // The context is tested even when a line is ready, so once it ends the lines still queued
      // are left unwritten.
      if (!cond_.Wait(lock, ctx, [&] { return !lines_.empty(); }) || ctx.Done()) return;
      line = std::move(lines_.front());
      lines_.pop_front();
    }
    // The exchange reads and clears the count in one step, so a drop counted meanwhile goes into
    // the next report. Writing happens outside the lock, so a slow log does not hold up Offer.
    if (uint64_t n = dropped.exchange(0); n != 0) write(Sprintf("control trace dropped=%d", n));
    write(line);
  }
}

void Server::Impl::enqueueControlTrace(std::string line) {
  // Admission is tried once. If it is refused, traceQueue stays null and later lines are only
  // counted as dropped.
  std::call_once(traceOnce, [this] {
    auto queue = std::make_shared<controlTrace>();
    bool admitted = service->catalogRefresh().StartWorker(
        service->background().context(), [this, queue](const Context& ctx) {
          queue->Drain(ctx, traceDropped,
                       [](const std::string& l) { diaglog::Emit("debug", "control", l); });
        });
    if (admitted) {
      std::lock_guard lock(mu);
      traceQueue = queue;
    }
  });
  std::shared_ptr<controlTrace> queue;
  {
    std::lock_guard lock(mu);
    queue = traceQueue;
  }
  if (queue == nullptr || !queue->Offer(std::move(line))) traceDropped.fetch_add(1);
}

namespace {

// The request and its handling, logged around the next step; the next step lives in the chain the
// server holds, and so outlives the request.
boost::asio::awaitable<void> logRequest(Server::Impl* s, const AsyncHandler* next,
                                        ResponseWriter& w, Request& r) {
  MonoTime start = s->clock->Monotonic();
  // An empty result means no usable ID: nothing is echoed and the log lines leave it out.
  std::string id = api::controlRequestID(r.header.Get(api::kRequestIDHeader));
  if (!id.empty()) w.header().Set(api::kRequestIDHeader, id);
  bool poll = IsPoll(r);
  // Decided once, so a poll's received and handled lines appear together even if the level changes
  // in between.
  bool debugging = poll && diaglog::Enabled("debug", "control");
  if (debugging && !id.empty()) {
    s->enqueueControlTrace(Sprintf("control trace request_id=%s phase=received path=%s at=%s", id,
                                   r.path, controlTraceTime(s->clock->Now())));
  }
  // The request log never holds a body: only the method, path, status and time.
  std::string method = r.method, path = r.path;
  bool important = controlRequestLogImportant(r);
  co_await (*next)(w, r);
  // With debugging off a poll ends here, before any line is built.
  if (poll && !debugging) co_return;
  int64_t elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(s->clock->Monotonic() - start).count();
  // Who asked: the uid the kernel gave for the socket's peer.
  std::string uid = "-";
  if (std::shared_ptr<const connInfo> info = connInfoFromContext(r.ctx); info && info->peer) {
    uid = std::to_string(info->peer->uid);
  }
  std::string line = Sprintf("control command method=%s path=%s status=%d elapsed_ms=%d uid=%s",
                             method, path, w.status(), elapsed_ms, uid);
  if (!id.empty()) {
    line += Sprintf(" request_id=%s phase=handled at=%s", id, controlTraceTime(s->clock->Now()));
  }
  if (!w.errorDetail().empty()) {
    // The reply had room for the cause alone; the log keeps the whole chain.
    s->service->Log("WARN", Sprintf("control command error method=%s path=%s status=%d: %s", method,
                                    path, w.status(), w.errorDetail()));
  }
  if (important) {
    s->service->Log("INFO", line);
  } else if (!poll) {
    diaglog::Logf("debug", "control", "%s", line);
  } else {
    s->enqueueControlTrace(std::move(line));
  }
}

}  // namespace

AsyncHandler Server::Impl::controlRequestLogMiddleware(AsyncHandler next) {
  // logRequest gets a raw pointer, and the shared holder keeps its target in place when the
  // returned function is copied.
  auto held = std::make_shared<const AsyncHandler>(std::move(next));
  return [this, held](ResponseWriter& w, Request& r) { return logRequest(this, held.get(), w, r); };
}

}  // namespace velto::control::server
