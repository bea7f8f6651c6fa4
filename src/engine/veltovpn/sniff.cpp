// Destination sniffing: when domain rules exist, the first bytes of a new flow may name its
// server (TLS server name, HTTP Host); a rule that matches the name replaces the address's
// decision, never the address. The bytes read are delivered again by a prefix wrapper.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "engine/veltovpn/internal.h"
#include "engine/veltovpn/veltovpn.h"

namespace velto::veltovpn {

namespace {
constexpr size_t kSniffBytes = 4096;
constexpr auto kSniffWait = std::chrono::milliseconds(200);

bool rulesHaveDomainMatcher(const std::vector<split::Rule>& rules) {
  return std::any_of(rules.begin(), rules.end(),
                     [](const split::Rule& r) { return r.Domain != nullptr; });
}
}  // namespace

bool classifierHasDomainRules(const split::Classifier* c) {
  if (!c) return false;
  return rulesHaveDomainMatcher(c->HardBlock) || rulesHaveDomainMatcher(c->Custom) ||
         rulesHaveDomainMatcher(c->SoftBlock) || rulesHaveDomainMatcher(c->Builtin);
}

size_t prefixTCPConn::takePrefix(std::span<uint8_t> buf) {
  std::lock_guard l(mu_);
  size_t n = std::min(buf.size(), prefix_.size() - pos_);
  if (n == 0) return 0;
  std::memcpy(buf.data(), prefix_.data() + pos_, n);
  pos_ += n;
  if (pos_ == prefix_.size()) {
    prefix_ = {};
    pos_ = 0;
  }
  return n;
}

boost::asio::awaitable<Result<size_t>> prefixTCPConn::Read(Context ctx, std::span<uint8_t> buf) {
  if (size_t n = takePrefix(buf)) co_return n;
  co_return co_await conn_->Read(std::move(ctx), buf);
}

boost::asio::awaitable<Result<size_t>> prefixTCPConn::Write(Context ctx,
                                                            std::span<const uint8_t> data) {
  return conn_->Write(std::move(ctx), data);
}

boost::asio::awaitable<Status> prefixTCPConn::WaitReadable(Context ctx) {
  {
    std::lock_guard l(mu_);
    if (pos_ < prefix_.size()) co_return Status{};
  }
  co_return co_await conn_->Readiness()->WaitReadable(std::move(ctx));
}

Result<size_t> prefixTCPConn::ReadNow(std::span<uint8_t> buf) {
  if (size_t n = takePrefix(buf)) return n;
  return conn_->Readiness()->ReadNow(buf);
}

// One read of at most 4,096 bytes within 200 ms; its error is of no interest (the flow's own
// relay meets it again).
static boost::asio::awaitable<std::vector<uint8_t>> sniffTCPInitialPayload(Context parent,
                                                                           Clock& clock,
                                                                           stream::Conn& conn) {
  auto [ctx, cancel] = Context::WithTimeout(parent, kSniffWait, clock);
  CancelOnExit end(cancel);
  std::vector<uint8_t> buf(kSniffBytes);
  size_t n = 0;
  if (stream::ReadinessConn* r = conn.Readiness()) {
    // Waiting on readiness leaves nothing half-read when the wait ends.
    if (co_await r->WaitReadable(ctx)) {
      Result<size_t> got = r->ReadNow(buf);
      if (got) n = *got;
    }
  } else {
    Result<size_t> got = co_await conn.Read(ctx, buf);
    if (got) n = *got;
  }
  buf.resize(n);
  co_return buf;
}

boost::asio::awaitable<std::pair<flowDestination, std::shared_ptr<stream::Conn>>>
Runtime::sniffTCPDestination(std::shared_ptr<stream::Conn> conn, flowDestination dest) {
  dnsrouter::ClassifierRef c = split();
  if (!classifierHasDomainRules(c.get())) co_return std::pair{std::move(dest), std::move(conn)};
  std::vector<uint8_t> bytes = co_await sniffTCPInitialPayload(ctx_, *clock_, *conn);
  if (bytes.empty()) co_return std::pair{std::move(dest), std::move(conn)};
  std::string name = sniffDomainFromTCPPayload(bytes);
  auto wrapped = std::make_shared<prefixTCPConn>(std::move(conn), std::move(bytes));
  if (!name.empty()) {
    split::Decision d = c->ClassifyDomain(name);
    if (!(d.Source == split::kSourceDefault && d.Action != split::RouteAction::Block)) {
      dest.Action = d.Action;
      dest.Source = std::string(d.Source);
      dest.Rule = d.Rule;
    }
  }
  co_return std::pair{std::move(dest), std::shared_ptr<stream::Conn>(std::move(wrapped))};
}

}  // namespace velto::veltovpn
