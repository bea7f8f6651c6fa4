#include "engine/veltosocks/udp_session.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "bytepool/bytepool.h"

namespace velto::veltosocks {

namespace asio = boost::asio;

namespace {
// The largest datagram a socket can deliver.
constexpr size_t kUDPReadBuffer = 64 * 1024;
}  // namespace

udpSession::udpSession(std::shared_ptr<const udpSessionParent> parent, udpUpstreamPick pick,
                       std::shared_ptr<UDPConn> conn, cipher::UDPPacketCodec codec,
                       Duration timeout)
    : parent_(std::move(parent)),
      pick_(pick),
      conn_(std::move(conn)),
      codec_(std::move(codec)),
      timeout_(timeout),
      watch_(std::make_shared<udpSilenceWatch>()) {}

udpSession::~udpSession() {
  if (!watch_->closed.load()) (void)Close();
}

Error udpSession::socketError(std::string op, Error err) {
  bool hard = hardUDPSocketError(err);
  if (hard) parent_->socketFailed(pick_, err);
  return makeUDPSessionError(std::move(op), std::move(err), hard);
}

asio::awaitable<Status> udpSession::Send(Context ctx, protocol::TargetAddr target,
                                         std::span<const uint8_t> payload) {
  if (parent_->probesOverUDP() && !watch_->replied.load() && parent_->retired(pick_)) {
    co_return Fail(makeUDPSessionError("write", ErrUDPEntryRetired, true));
  }
  uint8_t header[protocol::kMaxTargetAddrLen];
  Result<size_t> headerLen = protocol::PutTargetAddr(header, target);
  if (!headerLen) co_return Fail(headerLen.error());
  // The address and the payload are sealed together, straight into a pooled buffer.
  std::span<const uint8_t> parts[] = {std::span<const uint8_t>(header, *headerLen), payload};
  bytepool::Buffer out =
      bytepool::DatagramPool().Acquire(int64_t(codec_.SealedSize(*headerLen + payload.size())));
  Result<size_t> sealed = codec_.SealPartsInto(parts, out.span());
  if (!sealed) co_return Fail(errors::Errorf("encrypt udp packet: %w", sealed.error()));
  setUDPDeadlineFromContext(*conn_, ctx, parent_->clock(), timeout_, true);
  Result<size_t> n = co_await conn_->Write(ctx, out.span().first(*sealed));
  if (!n) co_return Fail(socketError("write", n.error()));
  parent_->traffic().Uploaded.fetch_add(payload.size());
  if (!sent_.exchange(true)) parent_->watchSilence(pick_, watch_);
  co_return Status{};
}

asio::awaitable<Result<datagram::Datagram>> udpSession::Recv(Context ctx) {
  // Reads go into a pooled buffer and are opened there; the payload leaves in a pooled buffer of
  // its own size.
  bytepool::Buffer buf = bytepool::DatagramPool().Acquire(kUDPReadBuffer);
  setUDPDeadlineFromContext(*conn_, ctx, parent_->clock(), timeout_, false);
  Result<size_t> n = co_await conn_->Read(ctx, buf.span());
  if (!n) co_return Fail(socketError("read", n.error()));
  Result<size_t> plainLen = codec_.OpenInPlace(buf.span().first(*n));
  if (!plainLen) co_return Fail(errors::Errorf("decrypt udp packet: %w", plainLen.error()));
  std::span<const uint8_t> plain = buf.span().subspan(size_t(codec_.spec().KeySize), *plainLen);
  Result<protocol::ParsedTargetAddr> from = protocol::ParseTargetAddr(plain);
  if (!from) co_return Fail(errors::Errorf("parse udp target: %w", from.error()));
  if (parent_->probesOverUDP()) parent_->received(pick_);
  if (!watch_->replied.exchange(true)) parent_->replied(pick_);
  std::span<const uint8_t> data = plain.subspan(from->consumed);
  parent_->traffic().Downloaded.fetch_add(data.size());
  co_return datagram::Datagram{std::move(from->addr), datagram::CopyPayload(data)};
}

Status udpSession::Close() {
  parent_->forget(this);
  if (!watch_->closed.exchange(true) && sent_.load() && !watch_->replied.load()) {
    parent_->closedWithoutReply(pick_);
  }
  watch_->Stop();
  return conn_->Close();
}

Status candidateDatagramSession::Close() {
  std::call_once(once_, [&] {
    if (Status st = session_->Close(); !st) err_ = st.error();
    parent_->releaseChild(child_);
  });
  if (err_) return Fail(err_);
  return {};
}

}  // namespace velto::veltosocks
