#include "engine/dnsrouter/direct_generation.h"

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

boost::asio::awaitable<void> dnsDirectGeneration::retire(std::shared_ptr<dnsDirectGeneration> gen) {
  if (!gen) co_return;
  {
    std::lock_guard l(gen->mu_);
    gen->retired_ = true;
  }
  gen->cancel_();
  co_await gen->pending_.Wait();
}

}  // namespace velto::dnsrouter
