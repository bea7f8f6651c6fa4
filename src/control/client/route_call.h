// The shared shape of a typed route call, for the views of calls.h: the call's frame holds the
// client by reference and its request by value, so the view that started it may be gone.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "control/client/client.h"

namespace velto::control::client::detail {

// The request value (when given) as the body, the reply decoded into Out.
template <typename Out, typename Req>
asio::awaitable<Result<Out>> Send(Client& c, Context ctx, std::string method, std::string path,
                                  std::optional<Req> req) {
  Out out{};
  const Req* value = req ? &*req : nullptr;
  velto::Status st =
      co_await c.doJSON(std::move(ctx), std::move(method), std::move(path), value, &out);
  if (!st) co_return Fail(st.error());
  co_return out;
}

// Without a request body.
template <typename Out>
asio::awaitable<Result<Out>> Without(Client& c, Context ctx, std::string method, std::string path) {
  return Send<Out, EmptyObject>(c, std::move(ctx), std::move(method), std::move(path),
                                std::nullopt);
}

// With req as the body.
template <typename Out, typename Req>
asio::awaitable<Result<Out>> With(Client& c, Context ctx, std::string method, std::string path,
                                  Req req) {
  return Send<Out, Req>(c, std::move(ctx), std::move(method), std::move(path),
                        std::optional<Req>(std::move(req)));
}

// With the empty command object "{}" as the body.
template <typename Out>
asio::awaitable<Result<Out>> WithEmpty(Client& c, Context ctx, std::string method,
                                       std::string path) {
  return With<Out>(c, std::move(ctx), std::move(method), std::move(path), EmptyObject{});
}

// With req as the body, the reply's body not read.
template <typename Req>
asio::awaitable<velto::Status> SendNoReply(Client& c, Context ctx, std::string method,
                                           std::string path, Req req) {
  EmptyObject* no_reply = nullptr;
  co_return co_await c.doJSON(std::move(ctx), std::move(method), std::move(path), &req, no_reply);
}

}  // namespace velto::control::client::detail
