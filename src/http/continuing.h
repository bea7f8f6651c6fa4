// An operation awaited as the continuation of the coroutine that awaits it: when it completes at
// once (a socket read whose data is already there), Asio queues its completion on the running
// thread instead of handing it to the pool's shared queue, which wakes another thread and moves
// the coroutine over to it. A body read record by record otherwise hops between the pool's
// threads once per record (header-only).
//
//   co_await Bind(ctx, Continuing(stream.async_read_some(buf, asio::deferred)));
#pragma once

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <type_traits>
#include <utility>

namespace velto::http::detail {

template <typename Token>
struct ContinuingToken {
  Token token;
};

template <typename Handler>
struct ContinuingHandler {
  Handler handler;
  template <typename... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }
};

template <typename Handler>
bool asio_handler_is_continuation(ContinuingHandler<Handler>*) {
  return true;
}

// A deferred operation, given a token, started with that token marked as a continuation.
template <typename DeferredOp>
struct ContinuingOp {
  DeferredOp op;
  template <typename Token>
  auto operator()(Token&& token) && {
    return std::move(op)(ContinuingToken<std::decay_t<Token>>{std::forward<Token>(token)});
  }
};

}  // namespace velto::http::detail

namespace velto::http {
template <typename DeferredOp>
detail::ContinuingOp<DeferredOp> Continuing(DeferredOp op) {
  return {std::move(op)};
}
}  // namespace velto::http

template <typename Token, typename... Signatures>
struct boost::asio::async_result<velto::http::detail::ContinuingToken<Token>, Signatures...> {
  template <typename Initiation>
  struct Wrap {
    Initiation initiation;
    template <typename Handler, typename... Args>
    void operator()(Handler&& handler, Args&&... args) {
      std::move(initiation)(
          velto::http::detail::ContinuingHandler<std::decay_t<Handler>>{
              std::forward<Handler>(handler)},
          std::forward<Args>(args)...);
    }
  };

  template <typename Initiation, typename RawToken, typename... Args>
  static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    return boost::asio::async_initiate<Token, Signatures...>(
        Wrap<std::decay_t<Initiation>>{std::forward<Initiation>(initiation)},
        token.token, std::forward<Args>(args)...);
  }
};

// The handler's executor, allocator and cancellation slot are the wrapped handler's.
template <template <typename, typename> class Associator, typename Handler, typename Default>
struct boost::asio::associator<Associator, velto::http::detail::ContinuingHandler<Handler>,
                               Default> : Associator<Handler, Default> {
  static typename Associator<Handler, Default>::type get(
      const velto::http::detail::ContinuingHandler<Handler>& h) noexcept {
    return Associator<Handler, Default>::get(h.handler);
  }
  static auto get(const velto::http::detail::ContinuingHandler<Handler>& h,
                  const Default& d) noexcept {
    return Associator<Handler, Default>::get(h.handler, d);
  }
};
