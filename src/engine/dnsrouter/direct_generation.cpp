#include "engine/dnsrouter/direct_generation.h"

#include <vector>

namespace velto::dnsrouter {

dnsDirectGeneration::dnsDirectGeneration() {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

std::pair<Context, std::function<void()>> dnsDirectGeneration::queryContext(
    const std::shared_ptr<dnsDirectGeneration>& gen, const Context& ctx) {
  if (!gen) return {ctx, [] {}};
  auto [q, cancel] = Context::WithCancel(ctx);
  auto hook = std::make_shared<CancelRegistration>(gen->ctx_.OnCancel([cancel] { cancel(); }));
  return {q, [hook, cancel] {
            hook->Stop();
            cancel();
          }};
}

Result<dnsDirectGeneration::Begun> dnsDirectGeneration::begin(
    const std::shared_ptr<dnsDirectGeneration>& gen, const Context& ctx) {
  if (Error e = ctx.Err()) return Fail(Cause(ctx));
  if (!gen) return Begun{ctx, [] {}};
  {
    std::lock_guard l(gen->mu_);
    if (gen->retired_) return Fail(ErrCanceled);
    gen->pending_.Add();
  }
  auto [q, cancel] = queryContext(gen, ctx);
  return Begun{q, [gen, cancel] {
                 cancel();
                 gen->pending_.Done();
               }};
}

Status dnsDirectGeneration::hold(const std::shared_ptr<dnsDirectGeneration>& gen,
                                 const Context& ctx, CancelFunc cancel, Hold& out) {
  if (Error e = ctx.Err()) return Fail(Cause(ctx));
  if (!gen) return {};
  std::lock_guard l(gen->mu_);
  if (gen->retired_) return Fail(ErrCanceled);
  gen->pending_.Add();
  out.gen_ = gen;
  out.cancel_ = std::move(cancel);  // read by a retirement under mu_
  out.next_ = gen->holds_;
  if (gen->holds_ != nullptr) gen->holds_->prev_ = &out;
  gen->holds_ = &out;
  return {};
}

void dnsDirectGeneration::Hold::track(CancelFunc cancel) {
  if (!gen_) return;
  {
    std::lock_guard l(gen_->mu_);
    if (!gen_->retired_) {
      cancel_ = std::move(cancel);
      return;
    }
  }
  cancel();
}

void dnsDirectGeneration::Hold::release() {
  if (!gen_) return;
  std::shared_ptr<dnsDirectGeneration> gen = std::move(gen_);
  {
    std::lock_guard l(gen->mu_);
    if (prev_ != nullptr) {
      prev_->next_ = next_;
    } else if (gen->holds_ == this) {
      gen->holds_ = next_;
    }
    if (next_ != nullptr) next_->prev_ = prev_;
    prev_ = next_ = nullptr;
    cancel_ = CancelFunc();
  }
  gen->pending_.Done();
}

boost::asio::awaitable<void> dnsDirectGeneration::retire(std::shared_ptr<dnsDirectGeneration> gen) {
  if (!gen) co_return;
  std::vector<CancelFunc> held;
  {
    std::lock_guard l(gen->mu_);
    gen->retired_ = true;
    for (Hold* h = gen->holds_; h != nullptr; h = h->next_) held.push_back(h->cancel_);
  }
  gen->cancel_();
  for (const CancelFunc& cancel : held) cancel();
  co_await gen->pending_.Wait();
}

}  // namespace velto::dnsrouter
