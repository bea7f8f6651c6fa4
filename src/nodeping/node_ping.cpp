// The node ping run: targets, start and cancel, the run's feeder, probe workers and ticker around
// a coordinator that owns the results, and the write-back into the stored catalog.
#include "nodeping/node_ping.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "base/asio_context.h"
#include "base/format.h"
#include "base/task_group.h"
#include "base/unicode.h"
#include "controldns/dialer.h"
#include "state/store.h"

namespace velto::nodeping {

namespace {

using asio::ip::address;
using std::chrono::seconds;

std::optional<address> ParseLiteral(std::string_view host) {
  boost::system::error_code ec;
  address a = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return controldns::Unmap(a);
}

int64_t Millis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

// ---- targets ----

std::vector<nodePingTarget> nodePingCandidates(const std::vector<state::Node>& nodes) {
  std::vector<nodePingTarget> targets;
  std::map<std::string, size_t> by_addr;
  std::set<std::string> ids;
  for (const state::Node& n : nodes) {
    if (n.ID.empty()) continue;
    const std::string host = unicode::TrimSpace(n.Host);
    if (host.empty()) continue;
    // Host names are never resolved for probing: only literal addresses are probed.
    std::optional<address> a = ParseLiteral(host);
    if (!a) continue;
    if (!ids.insert(n.ID).second) continue;
    const std::string key = a->to_string();
    auto [it, fresh] = by_addr.try_emplace(key, targets.size());
    if (fresh) targets.push_back({*a, {}});
    targets[it->second].refs.push_back({n.ID, host});
  }
  return targets;
}

Duration nodePingRunDeadline(size_t targets) {
  Duration d = seconds(4) * static_cast<int64_t>((targets + 9) / 10) + seconds(30);
  return std::clamp<Duration>(d, seconds(120), seconds(480));
}

bool nodePingResultIncludesNode(const nodePingResult& result, std::string_view node_id,
                                std::string_view host) {
  const std::string h = unicode::TrimSpace(host);
  return std::any_of(result.refs.begin(), result.refs.end(), [&](const nodePingRef& r) {
    return r.nodeID == node_id && unicode::TrimSpace(r.host) == h;
  });
}

// ---- the object ----

NodePing::NodePing(NodePingHost host) : host_(std::move(host)), clock_(RequiredClock(host_.clock)) {
  if (host_.parent == nullptr || host_.store == nullptr) {
    std::fputs("velto: a node ping was built without its parent or store\n", stderr);
    std::abort();
  }
  if (!host_.pingNode) host_.pingNode = icmpPingNode(host_.dialer);
  if (!host_.newTargetGate) host_.newTargetGate = newPlatformNodePingTargetGate;
}

void NodePing::log(std::string_view level, std::string_view message) {
  host_.parent->log(level, message);
}

void NodePing::cancelNodePing() {
  std::lock_guard lk(nodePingMu);
  if (nodePingCancel) {
    (*nodePingCancel)();
    nodePingCancel.reset();
  }
  ++nodePingGeneration;
}

bool NodePing::nodePingRunning() {
  std::lock_guard lk(nodePingMu);
  return nodePingCancel.has_value();
}

bool NodePing::isCurrentNodePingGeneration(uint64_t generation) {
  std::lock_guard lk(nodePingMu);
  return generation == 0 || generation == nodePingGeneration;
}

namespace {
// The worker of one run: the run, then its end under the lock. Parameters are by value so the
// frame owns them.
asio::awaitable<void> nodePingWorker(NodePing* self, std::mutex* mu,
                                     std::optional<CancelFunc>* slot, uint64_t* current,
                                     Context ctx, CancelFunc cancel,
                                     std::vector<nodePingTarget> targets, std::string reason,
                                     uint64_t generation) {
  co_await self->runNodePing(ctx, std::move(targets), std::move(reason), generation);
  {
    std::lock_guard lk(*mu);
    if (*current == generation) slot->reset();
  }
  cancel();
}
}  // namespace

void NodePing::startNodePing(const std::vector<state::Node>& nodes, std::string reason) {
  std::vector<nodePingTarget> targets = nodePingCandidates(nodes);
  Context parent = host_.parent->backgroundContext();
  auto [ctx, cancel] = Context::WithCancel(parent);
  uint64_t generation = 0;
  {
    std::lock_guard lk(nodePingMu);
    if (nodePingCancel) (*nodePingCancel)();
    generation = ++nodePingGeneration;
    if (targets.empty()) {
      nodePingCancel.reset();
    } else {
      nodePingCancel = cancel;
    }
  }
  if (targets.empty()) {
    cancel();
    return;
  }
  auto body = [this, ctx = ctx, cancel = cancel, targets = std::move(targets),
               reason = std::move(reason), generation]() {
    return nodePingWorker(this, &nodePingMu, &nodePingCancel, &nodePingGeneration, ctx, cancel,
                          targets, reason, generation);
  };
  const bool started = host_.parent->startWorker(std::move(body));
  if (!started) {
    cancelNodePing();
    cancel();
  }
}

// ---- one run ----

struct NodePing::run {
  struct Event {
    enum Kind { kOutcome, kTick, kClosed } kind = kTick;
    nodePingOutcome outcome;
  };
  using Strand = asio::strand<asio::any_io_executor>;
  using Targets = asio::experimental::channel<void(boost::system::error_code, nodePingTarget)>;
  using Events = asio::experimental::channel<void(boost::system::error_code, Event)>;

  run(Strand s) : strand(s), queue(s, 0), events(s, 0) {}

  Strand strand;
  Context ctx;
  CancelFunc cancel;
  std::vector<nodePingTarget> targets;
  std::string reason;
  uint64_t generation = 0;
  size_t refs = 0;
  std::shared_ptr<nodePingTargetGate> gate;
  nodePingProgress progress;
  // Touched by the coordinator only.
  std::map<std::string, nodePingResult> results;
  nodePingStats stats;
  int updated = 0;
  // Both queues hand items over without buffering.
  Targets queue;
  Events events;
  int producers = 0;  // feeder and probe workers still running
};

asio::awaitable<void> NodePing::runNodePing(Context ctx, std::vector<nodePingTarget> targets,
                                            std::string reason, uint64_t generation) {
  auto ex = co_await asio::this_coro::executor;
  auto r = std::make_shared<run>(asio::make_strand(ex));
  r->targets = std::move(targets);
  r->reason = std::move(reason);
  r->generation = generation;
  for (const nodePingTarget& t : r->targets) r->refs += t.refs.size();
  auto [rctx, rcancel] = Context::WithTimeout(ctx, nodePingRunDeadline(r->targets.size()), clock_);
  r->ctx = rctx;
  r->cancel = rcancel;
  co_await asio::co_spawn(r->strand, coordinate(r), asio::use_awaitable);
  rcancel();
}

asio::awaitable<bool> NodePing::sendEvent(std::shared_ptr<run> r, int kind,
                                          nodePingOutcome* outcome) {
  run::Event ev;
  ev.kind = static_cast<run::Event::Kind>(kind);
  if (outcome != nullptr) ev.outcome = std::move(*outcome);
  auto send = r->events.async_send(boost::system::error_code(), std::move(ev), asio::deferred);
  Status sent = co_await Bind(r->ctx, std::move(send));
  co_return sent.has_value();
}

asio::awaitable<void> NodePing::feeder(std::shared_ptr<run> r) {
  for (size_t i = 0; i < r->targets.size(); ++i) {
    const nodePingTarget& t = r->targets[i];
    if (i % kNodePingWorkers == 0) {
      std::vector<address> block;
      for (size_t j = i; j < std::min(i + kNodePingWorkers, r->targets.size()); ++j) {
        if (r->targets[j].addr) block.push_back(*r->targets[j].addr);
      }
      if (Status st = r->gate->Cover(r->ctx, block); !st) {
        log("WARN", Sprintf("node ping target table update failed reason=%s target_index=%d: %v",
                            r->reason, i, st.error()));
        break;
      }
    }
    if (t.addr) r->gate->Begin(*t.addr);
    r->progress.Start(t);
    // The operation is a named local: g++ 12 mishandles temporaries that own memory inside a
    // co_await expression.
    auto send = r->queue.async_send(boost::system::error_code(), t, asio::deferred);
    Status sent = co_await Bind(r->ctx, std::move(send));
    if (!sent) {
      if (t.addr) r->gate->End(*t.addr);
      r->progress.Finish(t);
      break;
    }
  }
  r->queue.close();
  if (--r->producers == 0) co_await sendEvent(r, run::Event::kClosed, nullptr);
}

asio::awaitable<void> NodePing::prober(std::shared_ptr<run> r) {
  for (;;) {
    Result<nodePingTarget> t = co_await Bind(r->ctx, r->queue.async_receive(asio::deferred));
    if (!t) break;  // the queue closed, or the run ended
    pingNodeFunc ping = host_.pingNode;
    nodePingOutcome o = co_await ping(r->ctx, t->addr, t->refs, &clock_);
    if (!o.target.addr && o.target.refs.empty()) o.target = *t;
    if (t->addr) r->gate->End(*t->addr);
    r->progress.Finish(*t);
    if (!co_await sendEvent(r, run::Event::kOutcome, &o)) break;
  }
  if (--r->producers == 0) co_await sendEvent(r, run::Event::kClosed, nullptr);
}

asio::awaitable<void> NodePing::ticker(std::shared_ptr<run> r) {
  for (;;) {
    if (Status st = co_await SleepFor(r->ctx, clock_, kNodePingFlushInterval); !st) break;
    if (!co_await sendEvent(r, run::Event::kTick, nullptr)) break;
  }
}

int NodePing::flush(run& r) {
  if (r.results.empty()) return 0;
  if (!isCurrentNodePingGeneration(r.generation)) {
    r.results.clear();  // a newer run owns the catalog now
    return 0;
  }
  Result<int> n = applyNodePingResults(r.results);
  r.results.clear();
  if (!n) {
    if (!errors::Is(n.error(), errNodePingNoChanges)) {
      log("WARN", Sprintf("node ping writeback failed reason=%s: %v", r.reason, n.error()));
    }
    return 0;
  }
  r.updated += *n;
  return *n;
}

asio::awaitable<void> NodePing::coordinate(std::shared_ptr<run> r) {
  const size_t T = r->targets.size();
  const size_t W = std::min(T, kNodePingWorkers);
  const bool kill_switch = host_.parent->killSwitchEnabled();
  r->gate = host_.newTargetGate(kill_switch);
  const Duration deadline = nodePingRunDeadline(T);
  log("INFO",
      Sprintf("node ping started reason=%s nodes=%d targets=%d window=%d probes=%d deadline_ms=%d",
              r->reason, r->refs, T, W, kNodePingProbes, Millis(deadline)));

  // The workers run under the group's context, so that one that throws ends the whole run.
  TaskGroup workers(r->ctx);
  r->ctx = workers.context();
  r->producers = static_cast<int>(W) + 1;
  for (size_t i = 0; i < W; ++i) workers.Spawn(r->strand, prober(r));
  workers.Spawn(r->strand, feeder(r));
  workers.Spawn(r->strand, ticker(r));

  auto logFailures = [&] {
    std::string text = nodePingFailuresText(r->stats);
    if (!text.empty()) log("INFO", Sprintf("node ping failures reason=%s %s", r->reason, text));
  };
  for (;;) {
    Result<run::Event> ev = co_await Bind(r->ctx, r->events.async_receive(asio::deferred));
    if (!ev) {
      flush(*r);
      logFailures();
      auto [count, samples] = r->progress.Unfinished(kNodePingSamples);
      if (count != 0) {
        std::string joined;
        for (const auto& s : samples) joined += (joined.empty() ? "" : ",") + s;
        log("INFO", Sprintf("node ping unfinished reason=%s count=%d samples=%s", r->reason, count,
                            joined));
      }
      log("INFO", Sprintf("node ping stopped reason=%s nodes=%d targets=%d succeeded=%d "
                          "failed=%d updated=%d: %v",
                          r->reason, r->refs, T, r->stats.succeeded, r->stats.failed, r->updated,
                          r->ctx.Err()));
      break;
    }
    if (ev->kind == run::Event::kTick) {
      flush(*r);
    } else if (ev->kind == run::Event::kOutcome) {
      nodePingOutcome& o = ev->outcome;
      if (o.ok) {
        ++r->stats.succeeded;
        r->results[o.result.addr.to_string()] = std::move(o.result);
      } else {
        r->stats.RecordFailure(o);
      }
    } else {
      flush(*r);
      logFailures();
      log("INFO", Sprintf("node ping completed reason=%s nodes=%d targets=%d succeeded=%d "
                          "failed=%d updated=%d",
                          r->reason, r->refs, T, r->stats.succeeded, r->stats.failed, r->updated));
      break;
    }
  }
  // No coroutine of the run outlives it.
  r->cancel();
  if (Error failed = co_await workers.Wait()) {
    log("WARN", Sprintf("node ping worker failed reason=%s: %v", r->reason, failed));
  }
  auto [gctx, gcancel] =
      Context::WithTimeout(Context::Background(), kNodePingGateCloseLimit, clock_);
  r->gate->Close(gctx);
  gcancel();
}

// ---- write-back ----

Result<int> NodePing::applyNodePingResults(const std::map<std::string, nodePingResult>& results) {
  if (results.empty()) return Fail(errNodePingNoChanges);
  int changed = 0;
  Result<state::PersistentState> saved = host_.store->UpdateWithHooks(
      [&](state::PersistentState& st) -> Status {
        changed = 0;
        for (state::Node& n : st.Catalog.Nodes) {
          std::optional<address> a = ParseLiteral(unicode::TrimSpace(n.Host));
          if (!a) continue;
          auto it = results.find(a->to_string());
          if (it == results.end() || !nodePingResultIncludesNode(it->second, n.ID, n.Host)) {
            continue;
          }
          if (it->second.pingMS < 0) continue;
          const int64_t v = std::min<int64_t>(it->second.pingMS, state::kMaxPingMS);
          if (n.PingMs == v) continue;
          n.PingMs = v;
          ++changed;
        }
        if (changed == 0) return Fail(errNodePingNoChanges);
        return {};
      },
      nullptr, nullptr);
  if (!saved) return Fail(saved.error());
  host_.parent->setState(*saved);
  return changed;
}

}  // namespace velto::nodeping
