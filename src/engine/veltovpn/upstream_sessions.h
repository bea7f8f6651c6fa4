// The sessions the upstream pool hands out: each wraps a client's session and holds the entry it
// was opened on until it has been closed (or its run ended) and no operation on it is still in
// progress. Internal to the folder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "datagram/datagram.h"
#include "echo/echo.h"
#include "engine/veltovpn/upstream_pool.h"
#include "stream/stream.h"

namespace velto::veltovpn {

// Counts the operations in progress on one session; the release runs once, when the session
// has been stopped and none is left. Its mutex is never held while release runs.
class upstreamFlowLease {
 public:
  explicit upstreamFlowLease(std::function<void()> release);
  bool begin();
  void end();
  void stop();

 private:
  void releaseOnce();

  std::mutex mu_;
  bool stopped_ = false;
  int64_t active_ = 0;
  std::function<void()> release_;
  std::once_flag released_;
};

// The entry's reference as a once-only release. It keeps the pool alive while the session lives.
std::function<void()> entryRelease(std::shared_ptr<veltoVPNUpstream> pool,
                                   std::shared_ptr<veltoVPNUpstreamEntry> entry);

class veltoVPNUpstreamStream final : public stream::Session, public stream::ReuseReporter {
 public:
  veltoVPNUpstreamStream(std::shared_ptr<stream::Session> inner, std::function<void()> release);
  boost::asio::awaitable<Status> Run(Context ctx, std::shared_ptr<stream::Conn> conn) override;
  Status Close() override;
  stream::BindAddress BindAddr() const override { return inner_->BindAddr(); }
  bool Reused() const override;

 private:
  std::shared_ptr<stream::Session> inner_;
  upstreamFlowLease lease_;
};

class veltoVPNUpstreamDatagram final : public datagram::Session,
                                       public datagram::RecvExecutorProvider,
                                       public SessionClosedReporter {
 public:
  veltoVPNUpstreamDatagram(std::shared_ptr<datagram::Session> inner,
                           std::shared_ptr<veltoVPNUpstream> pool,
                           std::shared_ptr<veltoVPNUpstreamEntry> entry);
  boost::asio::awaitable<Status> Send(Context ctx, protocol::TargetAddr target,
                                      std::span<const uint8_t> payload) override;
  boost::asio::awaitable<Result<datagram::Datagram>> Recv(Context ctx) override;
  Status Close() override;
  // Whether the entry it was opened on retires: the caller reopens on the current one.
  bool SessionClosed() const override;
  std::optional<boost::asio::any_io_executor> RecvExecutor() const override;

 private:
  std::shared_ptr<datagram::Session> inner_;
  std::shared_ptr<veltoVPNUpstream> pool_;
  std::shared_ptr<veltoVPNUpstreamEntry> entry_;
  upstreamFlowLease lease_;
};

class veltoVPNUpstreamEcho final : public echo::Session {
 public:
  veltoVPNUpstreamEcho(std::shared_ptr<echo::Session> inner, std::shared_ptr<veltoVPNUpstream> pool,
                       std::shared_ptr<veltoVPNUpstreamEntry> entry);
  boost::asio::awaitable<Status> SendEcho(Context ctx, uint16_t sequence,
                                          std::span<const uint8_t> payload) override;
  boost::asio::awaitable<Result<echo::Echo>> ReceiveEcho(Context ctx) override;
  Status Close() override;

 private:
  std::shared_ptr<echo::Session> inner_;
  std::shared_ptr<veltoVPNUpstream> pool_;
  std::shared_ptr<veltoVPNUpstreamEntry> entry_;
  std::function<void()> release_;
};

}  // namespace velto::veltovpn
