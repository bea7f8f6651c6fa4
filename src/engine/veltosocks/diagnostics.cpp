// Active-stream records, the wait-ACK watchdog and the client's statistics.
#include <algorithm>

#include "engine/veltosocks/client.h"
#include "engine/veltosocks/v36_client.h"

namespace velto::veltosocks {

namespace {

bool IsWaitACKStage(std::string_view s) {
  return s == kStageLocalFIN || s == kStageRemoteFIN || s == kStageDrainLocalToRemote ||
         s == kStageDrainRemoteToLocal || s == kStageIdlePending || s == kStageClosePending;
}

std::string StageOrUnknown(std::string_view s) {
  return s.empty() ? std::string(kStageUnknown) : std::string(s);
}

}  // namespace

uint64_t clientImpl::startActiveStreamForSession(std::string_view stage,
                                                 std::weak_ptr<streamOwner> owner) {
  uint64_t id = active_next_id_.fetch_add(1) + 1;
  uint64_t seq = active_stage_next_seq_.fetch_add(1) + 1;
  MonoTime now = clock_->Monotonic();
  {
    std::lock_guard l(active_mu_);
    ActiveRecord& r = active_streams_by_id_[id];
    r.stage = StageOrUnknown(stage);
    r.started_at = r.stage_since = now;
    r.stage_seq = seq;
    r.owner = std::move(owner);
  }
  scheduleWaitACKTimeout(id, stage, seq);
  return id;
}

void clientImpl::setActiveStreamOwner(uint64_t id, std::weak_ptr<streamOwner> owner) {
  if (id == 0) return;
  std::lock_guard l(active_mu_);
  auto it = active_streams_by_id_.find(id);
  if (it != active_streams_by_id_.end()) it->second.owner = std::move(owner);
}

void clientImpl::setActiveStreamLocal(uint64_t id, std::weak_ptr<stream::Conn> local) {
  if (id == 0) return;
  std::lock_guard l(active_mu_);
  auto it = active_streams_by_id_.find(id);
  if (it != active_streams_by_id_.end()) it->second.local = std::move(local);
}

void clientImpl::setActiveStreamStage(uint64_t id, std::string_view stage) {
  if (id == 0) return;
  uint64_t seq = active_stage_next_seq_.fetch_add(1) + 1;
  MonoTime now = clock_->Monotonic();
  bool found = false;
  {
    std::lock_guard l(active_mu_);
    auto it = active_streams_by_id_.find(id);
    if (it != active_streams_by_id_.end()) {
      found = true;
      it->second.stage = StageOrUnknown(stage);
      it->second.stage_since = now;
      it->second.stage_seq = seq;
      it->second.wait_ack_reported = false;
    }
  }
  if (found) scheduleWaitACKTimeout(id, stage, seq);
}

void clientImpl::finishActiveStream(uint64_t id) {
  if (id == 0) return;
  std::lock_guard l(active_mu_);
  active_streams_by_id_.erase(id);
}

void clientImpl::closeActiveStreams() {
  std::vector<std::shared_ptr<streamOwner>> owners;
  std::vector<std::shared_ptr<stream::Conn>> locals;
  {
    std::lock_guard l(active_mu_);
    for (auto& [id, r] : active_streams_by_id_) {
      if (auto o = r.owner.lock()) owners.push_back(std::move(o));
      if (auto c = r.local.lock()) locals.push_back(std::move(c));
    }
  }
  // Closing a session finishes its record, which takes the lock again.
  for (auto& o : owners) o->closeOwnedStream();
  for (auto& c : locals) (void)c->Close();
}

void clientImpl::scheduleWaitACKTimeout(uint64_t id, std::string_view stage, uint64_t seq) {
  if (!IsWaitACKStage(stage) || cfg_->TCPWaitACKTimeout < Duration(1)) return;
  // Never cancelled: a stale timer finds the stage sequence changed.
  std::weak_ptr<clientImpl> weak = weak_from_this();
  clock_->AfterFunc(cfg_->TCPWaitACKTimeout, [weak, id, stage = std::string(stage), seq] {
    if (auto c = weak.lock()) c->recordWaitACKTimeoutIfCurrent(id, stage, seq);
  });
}

void clientImpl::recordWaitACKTimeoutIfCurrent(uint64_t id, const std::string& stage,
                                               uint64_t seq) {
  std::shared_ptr<streamOwner> owner;
  std::shared_ptr<stream::Conn> local;
  {
    std::lock_guard l(active_mu_);
    auto it = active_streams_by_id_.find(id);
    if (it == active_streams_by_id_.end()) return;
    ActiveRecord& r = it->second;
    if (r.stage != stage || r.stage_seq != seq || r.wait_ack_reported) return;
    r.wait_ack_reported = true;
    if (stage == kStageLocalFIN) {
      owner = r.owner.lock();
    } else if (stage == kStageRemoteFIN || stage == kStageIdlePending) {
      local = r.local.lock();
    }
  }
  recordWaitACKTimeout(stage);
  if (owner) owner->closeOwnedStream();
  if (local) (void)local->Close();
}

void clientImpl::recordWaitACKTimeout(std::string_view stage) {
  counters_.wait_ack_timeout_total.fetch_add(1);
  if (stage == kStageLocalFIN) {
    counters_.wait_ack_local_fin.fetch_add(1);
  } else if (stage == kStageRemoteFIN) {
    counters_.wait_ack_remote_fin.fetch_add(1);
  } else if (stage == kStageDrainLocalToRemote) {
    counters_.wait_ack_drain_local.fetch_add(1);
  } else if (stage == kStageDrainRemoteToLocal) {
    counters_.wait_ack_drain_remote.fetch_add(1);
  } else if (stage == kStageIdlePending) {
    counters_.wait_ack_idle_pending.fetch_add(1);
  } else if (stage == kStageClosePending) {
    counters_.wait_ack_close_pending.fetch_add(1);
  }
}

clientImpl::ActiveFigures clientImpl::activeDiagnostics(MonoTime now) const {
  ActiveFigures f;
  std::lock_guard l(active_mu_);
  f.count = static_cast<int64_t>(active_streams_by_id_.size());
  for (const auto& [id, r] : active_streams_by_id_) {
    ++f.by_stage[StageOrUnknown(r.stage)];
    Duration age = std::max(Duration::zero(), now - r.started_at);
    f.ages.Add(age);
    f.oldest = std::max(f.oldest, age);
  }
  return f;
}

ClientStats clientImpl::Stats() const {
  ClientStats s;
  s.TCPCandidates = static_cast<int>(cfg_->ServerCandidates.size());
  s.PoolEnabled = pool_ != nullptr;
  s.Timeouts.Connect = counters_.opening_failed_total.load();
  s.Timeouts.StreamInactive = counters_.stream_inactive_total.load();
  s.Timeouts.WaitACK = counters_.wait_ack_timeout_total.load();
  s.Timeouts.WaitACKByReason = {
      counters_.wait_ack_local_fin.load(),    counters_.wait_ack_remote_fin.load(),
      counters_.wait_ack_drain_local.load(),  counters_.wait_ack_drain_remote.load(),
      counters_.wait_ack_idle_pending.load(), counters_.wait_ack_close_pending.load()};
  s.OpenedTotal = counters_.opened_total.load();
  s.ReusedTotal = counters_.reused_total.load();
  s.ReuseFailedTotal = counters_.reuse_failed_total.load();
  s.ReleasedTotal = counters_.released_total.load();
  s.ClosedTotal = counters_.closed_total.load();
  s.TCPFastOpen = {cfg_->TCPFastOpenMode,
                   tcpFastOpenConnectEnabled(),
                   counters_.tfo_connect_attempt_total.load(),
                   counters_.tfo_handshake_wait_total.load(),
                   counters_.tfo_handshake_wait_success_total.load(),
                   counters_.tfo_handshake_wait_error_total.load(),
                   counters_.tfo_handshake_wait_timeout_total.load()};
  FailoverStats tcp = TCPFailoverStats();
  s.TCPPreferred = tcp.preferred;
  s.TCPFailoverTotal = tcp.failover_total;
  FailoverStats udp = UDPFailoverStats();
  s.UDPCandidates = udp.candidates;
  s.UDPPreferred = udp.preferred;
  s.UDPFailoverTotal = udp.failover_total;
  ActiveFigures a = activeDiagnostics(clock_->Monotonic());
  s.ActiveStreams = a.count;
  s.StreamByStage = std::move(a.by_stage);
  s.OldestActiveAge = a.oldest;
  s.ActiveAge = a.ages;
  if (pool_) {
    PoolStats p = pool_->Stats();
    s.PoolLimit = p.limit;
    s.PoolIdle = p.idle;
    s.PoolKeepalive = p.keepalive;
    s.IdleAge = p.idle_age;
    s.EvictedTotal = p.evicted;
    s.IdleExpiredTotal = p.expired;
    if (p.idle > 0) s.StreamByStage[std::string(kStageIdle)] += p.idle;
  }
  if (v36_) v36_->addStats(s, clock_->Monotonic());
  return s;
}

}  // namespace velto::veltosocks
