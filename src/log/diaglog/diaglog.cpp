#include "log/diaglog/diaglog.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "base/unicode.h"

namespace velto::diaglog {

namespace {
struct State {
  std::mutex mu;
  std::shared_ptr<const Sink> sink;
  std::shared_ptr<const EnableFunc> enabled;
  uint64_t generation = 0;       // raised by every install
  std::atomic<bool> any{false};  // both installed: the fast path skips the lock when off
};
State& Get() {
  static State* s = new State();
  return *s;
}
void Refresh(State& s) { s.any = s.sink && *s.sink && s.enabled && *s.enabled; }
}  // namespace

void InstallSink(Sink sink) {
  State& s = Get();
  std::lock_guard lock(s.mu);
  s.sink = std::make_shared<const Sink>(std::move(sink));
  ++s.generation;
  Refresh(s);
}

std::function<void()> SetLogger(Sink sink) {
  State& s = Get();
  std::lock_guard lock(s.mu);
  std::shared_ptr<const Sink> previous = s.sink;
  s.sink = std::make_shared<const Sink>(std::move(sink));
  const uint64_t mine = ++s.generation;
  Refresh(s);
  return [previous = std::move(previous), mine] {
    State& s = Get();
    std::lock_guard lock(s.mu);
    if (s.generation != mine) return;
    s.sink = previous;
    ++s.generation;
    Refresh(s);
  };
}

void SetEnabled(EnableFunc enabled) {
  State& s = Get();
  std::lock_guard lock(s.mu);
  s.enabled = std::make_shared<const EnableFunc>(std::move(enabled));
  Refresh(s);
}

std::string NormalizeWord(std::string_view word) {
  return unicode::ToLower(unicode::TrimSpace(word));
}

bool Enabled(std::string_view level, std::string_view category) {
  State& s = Get();
  if (!s.any.load(std::memory_order_acquire)) return false;
  std::shared_ptr<const EnableFunc> f;
  {
    std::lock_guard lock(s.mu);
    f = s.enabled;
  }
  return f && *f && (*f)(NormalizeWord(level), NormalizeWord(category));
}

void Emit(std::string_view level, std::string_view category, std::string_view message) {
  State& s = Get();
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(s.mu);
    sink = s.sink;
  }
  if (sink && *sink) (*sink)(NormalizeWord(level), NormalizeWord(category), message);
}

}  // namespace velto::diaglog
