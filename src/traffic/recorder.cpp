#include <chrono>

#include "traffic/traffic.h"

namespace velto::traffic {

void Recorder::Update(Instant now, std::string_view session, const Totals& totals) {
  std::lock_guard lk(mu_);
  updateLocked(now, session, totals);
}

void Recorder::Observe(Instant now, std::string_view session, const Totals& totals) {
  std::lock_guard lk(mu_);
  if (session != session_ || totals.Unit != totals_.Unit || totals.Uploaded < totals_.Uploaded ||
      totals.Downloaded < totals_.Downloaded || !totals.Available) {
    updateLocked(now, session, totals);
  }
}

void Recorder::updateLocked(Instant now, std::string_view session, const Totals& totals) {
  if (!totals.Available || session.empty()) {
    session_.clear();
    last_ = {};
    totals_ = {};
    samples_.clear();
    return;
  }
  const Duration wall_elapsed = now.wall.Sub(last_.wall);
  if (session != session_ || totals.Unit != totals_.Unit || totals.Uploaded < totals_.Uploaded ||
      totals.Downloaded < totals_.Downloaded || wall_elapsed < Duration::zero()) {
    samples_.clear();
    last_ = {};
  }
  const bool has_last = !last_.wall.IsZero();
  Duration elapsed = now.wall.Sub(last_.wall);
  if (has_last && now.mono && last_.mono) elapsed = *now.mono - *last_.mono;
  if (has_last && elapsed < Duration(1)) return;

  Sample s{.At = now.wall};
  if (has_last && elapsed <= kMaxValidGap && wall_elapsed <= kMaxValidGap) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    s.Valid = true;
    s.UploadBPS = static_cast<double>(totals.Uploaded - totals_.Uploaded) / seconds;
    s.DownloadBPS = static_cast<double>(totals.Downloaded - totals_.Downloaded) / seconds;
  }
  session_.assign(session);
  last_ = now;
  totals_ = totals;
  samples_.push_back(s);
  const Time cutoff = now.wall.Add(-kHistory);
  while (!samples_.empty() && samples_.front().At.Before(cutoff)) samples_.pop_front();
}

Snapshot Recorder::Snapshot() const {
  std::lock_guard lk(mu_);
  traffic::Snapshot s{.Available = totals_.Available,
                      .Unit = totals_.Unit,
                      .Uploaded = totals_.Uploaded,
                      .Downloaded = totals_.Downloaded,
                      .Session = session_,
                      .SampledAt = last_.wall};
  s.Samples.assign(samples_.begin(), samples_.end());
  return s;
}

}  // namespace velto::traffic
