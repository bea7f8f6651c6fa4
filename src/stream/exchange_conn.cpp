#include "stream/stream.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>

#include "base/asio_context.h"
#include "base/format.h"

namespace velto::stream {

const Error ErrExchangeResponseIncomplete =
    errors::Errorf("exchange response incomplete: %w", ErrUnexpectedEOF);

ExchangeConn::ExchangeConn(std::span<const uint8_t> request, CompleteFunc complete)
    : complete_(std::move(complete)),
      request_(request.begin(), request.end()),
      request_sent_(request.empty()) {
  std::tie(done_, finish_) = Context::WithCancel(Context::Background());
}

void ExchangeConn::FinishLocked(std::vector<uint8_t> response, Error err) {
  if (finished_) return;
  finished_ = true;
  response_ = std::move(response);
  err_ = std::move(err);
  finish_();
}

asio::awaitable<velto::Result<size_t>> ExchangeConn::Read(Context ctx, std::span<uint8_t> p) {
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Fail(ErrClosedConnection);
    if (request_pos_ < request_.size()) {
      size_t n = std::min(p.size(), request_.size() - request_pos_);
      std::memcpy(p.data(), request_.data() + request_pos_, n);
      request_pos_ += n;
      if (request_pos_ == request_.size()) request_sent_ = true;
      co_return n;
    }
  }
  // Nothing more to give: wait, without the lock, until the exchange is over.
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  CancelRegistration reg =
      done_.OnCancel([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  if (!done_.Done()) {
    Status st = co_await Bind(ctx, timer->async_wait(asio::deferred));
    if (Error e = ctx.Err()) co_return Fail(e);
    (void)st;
  }
  std::lock_guard lock(mu_);
  if (closed_) co_return Fail(ErrClosedConnection);
  co_return Fail(ErrEOF);
}

asio::awaitable<velto::Result<size_t>> ExchangeConn::Write(Context, std::span<const uint8_t> p) {
  co_return WriteSync(p);
}

Result<size_t> ExchangeConn::WriteSync(std::span<const uint8_t> p) {
  std::lock_guard lock(mu_);
  if (closed_ || write_closed_) return Fail(ErrClosedConnection);
  if (finished_) {
    if (err_) return Fail(err_);
    if (!p.empty()) return Fail(ErrExchangeResponseHasTrailingData);
    return size_t{0};
  }
  buf_.insert(buf_.end(), p.begin(), p.end());
  velto::Result<size_t> n = complete_(buf_);
  if (!n) {
    FinishLocked({}, n.error());
    return Fail(n.error());
  }
  if (*n > 0) {
    if (*n < buf_.size()) {
      FinishLocked({}, ErrExchangeResponseHasTrailingData);
      return Fail(ErrExchangeResponseHasTrailingData);
    }
    FinishLocked(std::move(buf_), Error());
    buf_.clear();
  }
  return p.size();
}

Status ExchangeConn::CloseWrite() {
  std::lock_guard lock(mu_);
  write_closed_ = true;
  FinishLocked({}, ErrExchangeResponseIncomplete);
  return {};
}

Status ExchangeConn::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  FinishLocked({}, ErrClosedConnection);
  return {};
}

std::pair<std::vector<uint8_t>, Error> ExchangeConn::Result() const {
  std::lock_guard lock(mu_);
  return {response_, err_};
}

bool ExchangeConn::RequestSent() const {
  std::lock_guard lock(mu_);
  return request_sent_;
}

}  // namespace velto::stream
