#include "control/service/log_ring.h"

#include "base/unicode.h"

namespace velto::control {

std::string normalizeLogMessage(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += ' ';
      ++i;
    } else if (c == '\n' || c == '\r') {
      out += ' ';
    } else {
      out += c;
    }
  }
  // Trimming in place keeps the one allocation above.
  size_t begin = 0;
  while (begin < out.size()) {
    unicode::DecodedRune r = unicode::DecodeRune(std::string_view(out).substr(begin));
    if (!unicode::IsSpace(r.rune)) break;
    begin += static_cast<size_t>(r.width);
  }
  size_t end = out.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(out[start]) & 0xC0) == 0x80) --start;
    unicode::DecodedRune r = unicode::DecodeRune(std::string_view(out).substr(start, end - start));
    if (static_cast<size_t>(r.width) != end - start || !unicode::IsSpace(r.rune)) break;
    end = start;
  }
  out.erase(end);
  out.erase(0, begin);
  return out;
}

logRing::logRing(Clock& clock) : clock_(clock), slots_(kLimit) {}

void logRing::setSink(std::unique_ptr<logfile::Sink> sink) {
  std::lock_guard lk(mu_);
  sink_ = std::move(sink);
}

void logRing::add(std::string_view level, std::string_view message) {
  std::string normalized = normalizeLogMessage(message);
  std::lock_guard lk(mu_);
  size_t slot;
  if (count_ == kLimit) {
    slot = start_;
    start_ = (start_ + 1) % kLimit;
  } else {
    slot = (start_ + count_) % kLimit;
    ++count_;
  }
  state::LogEntry& e = slots_[slot];
  e.Time = clock_.Now();
  e.Level.assign(level);
  e.Source.assign("daemon");
  e.Message = std::move(normalized);
  // The ring holds the text the file holds, cut as the file's line is.
  logfile::cutMessageForLine(e.Message, sink_ ? std::string_view(sink_->Source()) : "daemon",
                             e.Level, e.Time);
  if (sink_) {
    line_.clear();
    logfile::appendLine(line_, sink_->Source(), e.Level, e.Message, e.Time);
    (void)sink_->Write(line_);
  }
}

std::vector<state::LogEntry> logRing::snapshot() {
  std::lock_guard lk(mu_);
  std::vector<state::LogEntry> out;
  out.reserve(count_);
  for (size_t i = 0; i < count_; ++i) out.push_back(slots_[(start_ + i) % kLimit]);
  return out;
}

Status logRing::clear() {
  std::lock_guard lk(mu_);
  if (sink_) {
    if (Status s = sink_->Clear(); !s) return s;
  }
  start_ = 0;
  count_ = 0;
  return {};
}

Status logRing::close() {
  std::unique_ptr<logfile::Sink> sink;
  {
    std::lock_guard lk(mu_);
    sink = std::move(sink_);
  }
  if (!sink) return {};
  return sink->Close();
}

bool logRing::sinkBroken() {
  std::lock_guard lk(mu_);
  return sink_ && sink_->Broken();
}

std::vector<state::LogEntry> logBook::Logs() {
  if (!unicode::TrimSpace(path_).empty() && !ring_.sinkBroken()) {
    if (auto entries = logfile::ReadPath(path_)) return std::move(*entries);
  }
  return ring_.snapshot();
}

Result<state::LogClearResult> logBook::ClearLogs() {
  if (Status s = ring_.clear(); !s) return std::unexpected(s.error());
  return state::LogClearResult{.Cleared = true, .Path = path_};
}

}  // namespace velto::control
