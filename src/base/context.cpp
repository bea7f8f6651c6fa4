#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace velto {

struct Context::Node {
  std::shared_ptr<Node> parent;
  // The node that owns the cancellation state that applies here (this node when it is
  // cancellable, an ancestor otherwise, nullptr for a context that can never end).
  Node* canceler = nullptr;
  std::shared_ptr<Node> canceler_keep;  // keeps an ancestor canceler alive for value nodes

  std::optional<MonoTime> deadline;
  const ContextKey* key = nullptr;
  std::any value;
  bool values_only_from_parent = true;  // WithoutCancel cuts cancellation, not values

  // Cancellation state (used when canceler == this).
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  Error cause;  // the first cause given; err when none was
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t running_id = 0;  // the callback being run by Cancel, if any
  std::thread::id running_thread;
  TimerHandle timer;
  CancelRegistration parent_reg;

  void Cancel(const Error& why, const Error& because = Error()) {
    std::unique_lock lk(mu);
    if (err) return;
    err = why;
    cause = because ? because : why;
    lk.unlock();
    cv.notify_all();
    timer.Stop();
    // One callback at a time, taken from the map while it is locked, so that a Stop() racing
    // with us either removes its callback first or waits for it to finish.
    lk.lock();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      std::function<void()> fn = std::move(it->second);
      running_id = it->first;
      running_thread = std::this_thread::get_id();
      callbacks.erase(it);
      lk.unlock();
      fn();
      fn = nullptr;
      lk.lock();
      running_id = 0;
      cv.notify_all();
    }
    CancelRegistration reg = std::move(parent_reg);
    lk.unlock();
    reg.Stop();  // this context no longer listens to its parent
  }
};

namespace {
const std::shared_ptr<Context::Node>& BackgroundNode() {
  static const auto n = std::make_shared<Context::Node>();
  return n;
}

std::shared_ptr<Context::Node> NewCancelNode(const std::shared_ptr<Context::Node>& parent) {
  auto n = std::make_shared<Context::Node>();
  n->parent = parent;
  n->canceler = n.get();
  n->deadline = parent->deadline;
  return n;
}
}  // namespace

void CancelFunc::operator()() const {
  if (impl_) static_cast<Context::Node*>(impl_.get())->Cancel(ErrCanceled);
}

void CancelCauseFunc::operator()(const Error& cause) const {
  if (impl_) static_cast<Context::Node*>(impl_.get())->Cancel(ErrCanceled, cause);
}

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept
    : node_(std::move(o.node_)), id_(std::exchange(o.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Stop();
    node_ = std::move(o.node_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { Stop(); }

void CancelRegistration::Stop() {
  if (id_ == 0) return;
  if (auto p = node_.lock()) {
    auto* n = static_cast<Context::Node*>(p.get());
    std::unique_lock lk(n->mu);
    if (n->callbacks.erase(id_) == 0 && n->running_id == id_ &&
        n->running_thread != std::this_thread::get_id()) {
      n->cv.wait(lk, [&] { return n->running_id != id_; });
    }
  }
  id_ = 0;
  node_.reset();
}

bool CancelRegistration::Covers(const Context& ctx) const {
  const Context::Node* c = ctx.node_->canceler;
  if (c == nullptr) return true;
  if (id_ == 0) return false;
  // Held while compared, so that the address cannot belong to a node made since.
  std::shared_ptr<void> held = node_.lock();
  return held.get() == c;
}

Context::Context() : node_(BackgroundNode()) {}

Context Context::Background() { return Context(); }

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto n = NewCancelNode(parent.node_);
  if (Node* pc = parent.node_->canceler) {
    std::weak_ptr<Node> weak = n;
    Context pctx(parent.node_);
    CancelRegistration reg = pctx.OnCancel([weak, pc] {
      if (auto c = weak.lock()) {
        Error why, because;
        {
          std::lock_guard lk(pc->mu);
          why = pc->err;
          because = pc->cause;
        }
        c->Cancel(why, because);
      }
    });
    std::unique_lock lk(n->mu);
    if (!n->err) {
      n->parent_reg = std::move(reg);
    } else {
      lk.unlock();  // already ended: reg unregisters as it goes out of scope
    }
  }
  return {Context(n), CancelFunc(std::static_pointer_cast<void>(n))};
}

std::pair<Context, CancelCauseFunc> Context::WithCancelCause(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  return {ctx, CancelCauseFunc(std::move(cancel.impl_))};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Duration d,
                                                    Clock& clock) {
  return WithDeadline(parent, AddSat(clock.Monotonic(), d), clock);
}

std::pair<Context, CancelFunc> Context::WithTimeoutCause(const Context& parent, Duration d,
                                                         Clock& clock, const Error& cause) {
  return WithDeadlineCause(parent, AddSat(clock.Monotonic(), d), clock, cause);
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, MonoTime deadline,
                                                     Clock& clock) {
  return WithDeadlineCause(parent, deadline, clock, Error());
}

std::pair<Context, CancelFunc> Context::WithDeadlineCause(const Context& parent, MonoTime deadline,
                                                          Clock& clock, const Error& cause) {
  auto [ctx, cancel] = WithCancel(parent);
  Node* n = ctx.node_.get();
  if (n->deadline && *n->deadline <= deadline) return {ctx, cancel};  // parent ends first
  n->deadline = deadline;
  if (deadline <= clock.Monotonic()) {
    n->Cancel(ErrDeadlineExceeded, cause);
    return {ctx, cancel};
  }
  std::weak_ptr<Node> weak = ctx.node_;
  TimerHandle t = clock.AtFunc(deadline, [weak, cause] {
    if (auto c = weak.lock()) c->Cancel(ErrDeadlineExceeded, cause);
  });
  // The time may have passed the deadline since it was read above, moved by an Advance that ran
  // before the timer was armed: that timer would wait for the next Advance.
  if (deadline <= clock.Monotonic()) {
    t.Stop();
    n->Cancel(ErrDeadlineExceeded, cause);
    return {ctx, cancel};
  }
  {
    std::lock_guard lk(n->mu);
    if (!n->err) {
      n->timer = t;
      return {ctx, cancel};
    }
  }
  t.Stop();
  return {ctx, cancel};
}

Context Context::WithValue(const Context& parent, const ContextKey& key, std::any value) {
  auto n = std::make_shared<Node>();
  n->parent = parent.node_;
  n->canceler = parent.node_->canceler;
  n->canceler_keep =
      parent.node_->canceler == parent.node_.get() ? parent.node_ : parent.node_->canceler_keep;
  n->deadline = parent.node_->deadline;
  n->key = &key;
  n->value = std::move(value);
  return Context(n);
}

Context Context::WithoutCancel(const Context& parent) {
  auto n = std::make_shared<Node>();
  n->parent = parent.node_;
  n->canceler = nullptr;
  return Context(n);
}

Error Context::Err() const {
  Node* c = node_->canceler;
  if (c == nullptr) return Error();
  std::lock_guard lk(c->mu);
  return c->err;
}

Error Cause(const Context& ctx) {
  Context::Node* c = ctx.node_->canceler;
  if (c == nullptr) return Error();
  std::lock_guard lk(c->mu);
  return c->cause;
}

std::optional<MonoTime> Context::Deadline() const { return node_->deadline; }

const std::any* Context::Value(const ContextKey& key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == &key) return &n->value;
  }
  return nullptr;
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  Node* c = node_->canceler;
  if (c == nullptr) return CancelRegistration();
  std::shared_ptr<Node> keep = c == node_.get() ? node_ : node_->canceler_keep;
  uint64_t id;
  {
    std::lock_guard lk(c->mu);
    if (!c->err) {
      id = c->next_id++;
      c->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(std::static_pointer_cast<void>(keep), id);
    }
  }
  fn();
  return CancelRegistration();
}

void Context::Wait() const {
  Node* c = node_->canceler;
  if (c == nullptr) {
    // A context that can never end: block for good, as waiting on it would in Go.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    cv.wait(lk, [] { return false; });
  }
  std::unique_lock lk(c->mu);
  c->cv.wait(lk, [c] { return static_cast<bool>(c->err); });
}

bool Context::WaitFor(Duration d) const {
  Node* c = node_->canceler;
  if (c == nullptr) return false;
  std::unique_lock lk(c->mu);
  return c->cv.wait_for(lk, d, [c] { return static_cast<bool>(c->err); });
}

Status SleepOn(const Context& ctx, Clock& clock, Duration d) {
  if (Error e = ctx.Err()) return Fail(e);
  // Shared with the timer and the cancellation callback, either of which may run after return.
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto w = std::make_shared<Wake>();
  auto wake = [w] {
    std::lock_guard lk(w->mu);
    w->done = true;
    w->cv.notify_all();
  };
  TimerHandle timer = clock.AfterFunc(d, wake);
  CancelRegistration reg = ctx.OnCancel(wake);
  {
    std::unique_lock lk(w->mu);
    w->cv.wait(lk, [&] { return w->done; });
  }
  timer.Stop();
  reg.Stop();
  if (Error e = ctx.Err()) return Fail(e);
  return {};
}

}  // namespace velto
