/*
 * Carries a UDP transport from its first registration to its close. Senders register a query
 * before its reply can be matched, and readLoop turns datagrams into results through takeResponse
 * and takeQuery. The in-flight map, the per-endpoint counts and the codec count describe the same
 * registrations and change together under mu_. Draining refuses new registrations and closes once
 * the map is empty or the timer fires, while a close takes all remaining queries and completes
 * them with an error. Sockets, query results and callbacks are handled with mu_ released.
 */
#include "engine/dnsrouter/udp_transport.h"

#include <algorithm>
#include <typeinfo>

#include "base/format.h"
#include "engine/dnsrouter/errors.h"
#include "log/diaglog/diaglog.h"

namespace velto::dnsrouter {

namespace {

// A UDP payload's length fits in 16 bits, so no datagram is cut short by this buffer.
constexpr size_t kReadBuffer = 65536;
// Every ID but 0.
constexpr int kUsableIDs = 65535;

// Reads the ID in network byte order: bytes 0x12 0x34 give 0x1234. The caller must have checked
// that b holds at least two bytes.
uint16_t WireID(std::span<const uint8_t> b) { return uint16_t(b[0]) << 8 | b[1]; }

}  // namespace

// Labels count from 0 and the text from 1, so label 0 prints as "tunnel#1". Null labels, or an
// endpoint without one, give the plain address.
std::string dnsRouterEndpointText(const Endpoint& e, const TunnelLabels* labels) {
  if (labels != nullptr) {
    if (auto it = labels->find(e); it != labels->end()) {
      return Sprintf("tunnel#%d", it->second + 1);
    }
  }
  return e.String();
}

dnsUDPTransport::dnsUDPTransport(std::shared_ptr<PacketConn> conn, uint64_t id, int family,
                                 std::string network, Clock& clock,
                                 std::function<void(dnsUDPTransport*, Error)> onInvalid)
    : conn_(std::move(conn)),
      id_(id),
      family_(family),
      network_(std::move(network)),
      clock_(clock),
      onInvalid_(std::move(onInvalid)) {
  // A socket that can write with a context keeps immediate_ null even if it also offers immediate
  // writes, so writeNow declines and its callers go through write, where the context is honoured.
  if (dynamic_cast<ContextPacketWriter*>(conn_.get()) == nullptr) {
    immediate_ = dynamic_cast<ImmediatePacketWriter*>(conn_.get());
  }
  localAddr_ = dnsRouterPacketConnLocalAddr(conn_.get());
  connType_ = conn_ ? conn_->ConnType() : "<nil>";
}

std::string dnsUDPTransport::epText(const Endpoint& ep) const {
  std::shared_ptr<const TunnelLabels> labels;
  // The loaded snapshot is held for the whole call, so labels swapped in meanwhile cannot free the
  // map being read.
  if (tunnelLabels) labels = tunnelLabels->load();
  return dnsRouterEndpointText(ep, labels.get());
}

// Adds one registration, or changes nothing on failure. Closed is tested before draining, so a
// transport that drained and then closed reports its close error. The caller must undo a success
// with unregister unless a reply or a close takes the registration first.
Status dnsUDPTransport::register_(const Endpoint& ep, uint16_t id,
                                  std::shared_ptr<dnsRouterQuery> query,
                                  std::shared_ptr<EncryptedDNSComposer> codec) {
  std::lock_guard l(mu_);
  if (closed_) return Fail(closeErr_ ? closeErr_ : ErrClosedConnection);
  if (draining_) {
    return Fail(errors::Errorf("%w: draining transport_id=%d", errDNSTransportReset, id_));
  }
  const dnsRouterInflightKey key{ep, id};
  if (inflight_.contains(key)) {
    // The key exists, so the endpoint already has a count. At 65535 registrations another draw of
    // an ID cannot succeed; below that, only this ID is taken.
    return Fail(perEndpoint_[ep] >= kUsableIDs ? errNoFreeDNSMessageID : errDNSMessageIDInUse);
  }
  if (codec) codecInflight_++;
  inflight_.emplace(key, dnsRouterInflight{std::move(query), std::move(codec)});
  perEndpoint_[ep]++;
  return {};
}

// Forgets a registration if it still belongs to query; calling it again, or after a reply took the
// key, does no harm.
void dnsUDPTransport::unregister(const Endpoint& ep, uint16_t id, const dnsRouterQuery* query) {
  {
    std::lock_guard l(mu_);
    auto it = inflight_.find({ep, id});
    // The ID may have been given to another query since, whose registration must stay.
    if (it != inflight_.end() && it->second.query.get() == query) {
      if (it->second.codec) codecInflight_--;
      inflight_.erase(it);
      // Counts of zero are erased, because responseCodecs takes the mere presence of an entry to
      // mean a query in flight.
      if (--perEndpoint_[ep] == 0) perEndpoint_.erase(ep);
    }
  }
  // This may have been the last query a draining transport waited for. The call locks mu_ itself,
  // so the scope above has to end first.
  closeIfDrained();
}

boost::asio::awaitable<Status> dnsUDPTransport::write(Context ctx, const Endpoint& ep,
                                                      std::span<const uint8_t> bytes) {
  Result<size_t> n;
  if (auto* w = dynamic_cast<ContextPacketWriter*>(conn_.get())) {
    n = co_await w->WriteToContext(ctx, bytes, SocketAddr::UDP(ep));
  } else {
    n = co_await conn_->WriteTo(bytes, SocketAddr::UDP(ep));
  }
  if (!n) co_return Fail(n.error());
  // A datagram goes out whole or not at all as a usable query, so a partial count is reported as a
  // failure.
  if (*n < bytes.size()) co_return Fail(ErrShortWrite);
  co_return Status{};
}

// An empty optional means nothing was sent and write must be used; a Status inside it is the
// outcome of an attempted send, failed or not.
std::optional<Status> dnsUDPTransport::writeNow(const Endpoint& ep,
                                                std::span<const uint8_t> bytes) {
  if (immediate_ == nullptr) return std::nullopt;
  Status st;
  Result<size_t> n = immediate_->WriteToNow(bytes, SocketAddr::UDP(ep));
  if (!n) {
    st = Fail(n.error());
  } else if (*n < bytes.size()) {
    st = Fail(ErrShortWrite);
  }
  return st;
}

// Counts decodable datagrams from ep, starting at 0. Comparing two readings tells whether the
// endpoint answered in between, even if the reply matched no query.
uint64_t dnsUDPTransport::receiveSequence(const Endpoint& ep) const {
  std::lock_guard l(mu_);
  auto it = receives_.find(ep);
  return it == receives_.end() ? 0 : it->second;
}

void dnsUDPTransport::recordReceive(const Endpoint& ep) {
  std::lock_guard l(mu_);
  receives_[ep]++;
}

// Turns true when closing starts, before the queries are completed and onClosed has run.
bool dnsUDPTransport::isClosed() const {
  std::lock_guard l(mu_);
  return closed_;
}

int dnsUDPTransport::inflightCount() const {
  std::lock_guard l(mu_);
  return int(inflight_.size());
}

// The IDs are copied under the lock, then sorted and formatted without it. IDs 7 and 512 to ep and
// one query elsewhere give "endpoint_ids=[7 512] total=3".
std::string dnsUDPTransport::inflightDebugSummary(const Endpoint& ep) const {
  std::vector<uint16_t> ids;
  size_t total;
  {
    std::lock_guard l(mu_);
    for (const auto& [k, v] : inflight_) {
      if (k.endpoint == ep) ids.push_back(k.id);
    }
    total = inflight_.size();
  }
  std::sort(ids.begin(), ids.end());
  std::string list = "[";
  for (size_t i = 0; i < ids.size(); i++) {
    if (i > 0) list += " ";
    list += std::to_string(ids[i]);
  }
  list += "]";
  return Sprintf("endpoint_ids=%s total=%d", list, total);
}

// Stops new registrations and lets those in flight finish within timeout. With none in flight it
// closes before returning; on a transport already closing it waits for that close to end.
void dnsUDPTransport::drain(Duration timeout) {
  size_t inflight;
  {
    std::unique_lock l(mu_);
    if (closed_) {
      closeCond_.Wait(l, [&] { return closeDone_; });
      return;
    }
    draining_ = true;
    inflight = inflight_.size();
    // A second drain keeps the first timer, so repeated calls do not extend the deadline.
    if (inflight > 0 && !drainTimer_) {
      // The timer holds the transport weakly, so a pending timeout does not keep it alive.
      std::weak_ptr<dnsUDPTransport> weak = weak_from_this();
      drainTimer_ = clock_.AfterFunc(timeout, [weak, id = id_] {
        if (auto t = weak.lock()) {
          t->closeWithErrorAndQueries(
              errors::Errorf("%w: drain timeout transport_id=%d", errDNSTransportReset, id));
        }
      });
    }
  }
  dnsDebugf("split dns transport draining transport_id=%d family=ipv%d local=%s inflight=%d", id_,
            family_, localAddr_, inflight);
  closeIfDrained();
}

void dnsUDPTransport::closeIfDrained() {
  {
    std::lock_guard l(mu_);
    // No query can slip in between this check and the close below, since register_ refuses while
    // draining_ is set. Two callers may both get past it; the close lets one through and makes the
    // other wait.
    if (!draining_ || closed_ || !inflight_.empty()) return;
  }
  dnsDebugf("split dns transport drained transport_id=%d family=ipv%d local=%s", id_, family_,
            localAddr_);
  closeWithErrorAndQueries(errDNSTransportReset);
}

// The first caller closes; later ones wait until it has finished and get false with no queries.
// onClosed must therefore not close or drain this transport again, as it would wait for a flag
// raised only after it returns.
std::pair<bool, std::vector<std::shared_ptr<dnsRouterQuery>>>
dnsUDPTransport::closeWithErrorAndQueries(Error err) {
  // The results below carry no packet, so they need an error to be told from a reply.
  if (!err) err = ErrClosedConnection;
  std::vector<std::shared_ptr<dnsRouterQuery>> queries;
  TimerHandle timer;
  {
    std::unique_lock l(mu_);
    if (closed_) {
      closeCond_.Wait(l, [&] { return closeDone_; });
      return {false, {}};
    }
    closed_ = true;
    closeErr_ = err;
    timer = std::move(drainTimer_);
    for (auto& [k, v] : inflight_) {
      // A query sent to two endpoints over this transport has two registrations but is completed
      // once.
      if (std::find(queries.begin(), queries.end(), v.query) == queries.end()) {
        queries.push_back(v.query);
      }
    }
    inflight_.clear();
    perEndpoint_.clear();
    codecInflight_ = 0;
  }
  // Stopped without mu_, which the timer's callback takes too.
  timer.Stop();
  if (conn_) (void)conn_->Close();
  std::vector<std::shared_ptr<dnsRouterQuery>> kept;
  for (auto& q : queries) {
    // Only queries whose result this close set are returned; one that already had a result keeps
    // it.
    if (q->completeResult(dnsRouterResult{.err = err})) kept.push_back(q);
  }
  if (onClosed) onClosed(this);
  {
    std::lock_guard l(mu_);
    closeDone_ = true;
  }
  closeCond_.NotifyAll();
  return {true, std::move(kept)};
}

// With a callback set, closing is left to it and nothing is closed here.
void dnsUDPTransport::invalidate(Error err) {
  if (onInvalid_) {
    onInvalid_(this, std::move(err));
  } else {
    closeWithErrorAndQueries(std::move(err));
  }
}

// Each sealed registration adds an entry, so two sealed queries and three plain ones to ep give
// two codecs and one null. An empty list means nothing is in flight to ep.
dnsUDPTransport::Codecs dnsUDPTransport::responseCodecs(const Endpoint& ep) {
  Codecs out;
  bool plain = false;
  std::lock_guard l(mu_);
  // Without a sealed query in flight, the codecs of the endpoint are plain DNS alone, if it has
  // any query in flight: known without a walk over every registration.
  if (codecInflight_ == 0) {
    if (perEndpoint_.contains(ep)) out.push_back(nullptr);
    return out;
  }
  for (const auto& [k, v] : inflight_) {
    if (!(k.endpoint == ep)) continue;
    if (v.codec) {
      out.push_back(v.codec);
    } else {
      plain = true;
    }
  }
  if (plain) out.push_back(nullptr);
  return out;
}

std::shared_ptr<dnsRouterQuery> dnsUDPTransport::takeQuery(const Endpoint& ep, uint16_t id,
                                                           std::span<const uint8_t> reply,
                                                           bool& mismatch) {
  mismatch = false;
  std::shared_ptr<dnsRouterQuery> q;
  {
    std::lock_guard l(mu_);
    auto it = inflight_.find({ep, id});
    if (it == inflight_.end()) return nullptr;
    q = it->second.query;
  }
  // The question is read without the lock; a registration replaced meanwhile is found below.
  if (q->question && !dnsmsg::dnsReplyMatchesQuestion(*q->question, reply)) {
    // The registration stays, so a reply with the wrong question does not use up the query and the
    // right one can still arrive.
    mismatch = true;
    return nullptr;
  }
  {
    std::lock_guard l(mu_);
    auto it = inflight_.find({ep, id});
    // The query was unregistered, closed or replaced while the question was compared. This leaves
    // mismatch false, so the caller counts it as an ID miss.
    if (it == inflight_.end() || it->second.query != q) return nullptr;
    if (it->second.codec) codecInflight_--;
    inflight_.erase(it);
    if (--perEndpoint_[ep] == 0) perEndpoint_.erase(ep);
  }
  // Most queries went to one place only: this key, which needs no copy of the list to skip.
  const dnsRouterInflightKey taken{ep, id};
  {
    std::lock_guard l(q->mu);
    if (q->keys.empty() || (q->keys.size() == 1 && q->keys.front().transport.get() == this &&
                            q->keys.front().key == taken)) {
      return q;
    }
  }
  // The walk uses a copy, so q->mu is not held while unregister locks a transport, which may be
  // this one under another key. Dropping the last key of a draining transport can also close it
  // here.
  for (const dnsRouterRegisteredKey& k : q->keysCopy()) {
    if (k.transport.get() == this && k.key == taken) continue;
    if (k.transport) k.transport->unregister(k.key.endpoint, k.key.id, q.get());
  }
  return q;
}

// Tries each codec until a decoded message matches a query. If none does, the reason reported is
// the one that got furthest: a differing question, then an unknown ID, then a short message, then
// a failed decode.
dnsUDPTransport::Taken dnsUDPTransport::takeResponse(const Endpoint& ep,
                                                     std::span<const uint8_t> datagram) {
  auto codecs = responseCodecs(ep);
  if (codecs.empty()) return Taken{.reason = "no_inflight_endpoint"};
  bool idMiss = false, mismatch = false, shortResult = false, decodeFailed = false;
  for (const auto& codec : codecs) {
    std::vector<uint8_t> out;
    if (codec) {
      auto r = codec->DecodeDNSResponse(datagram);
      if (!r) {
        decodeFailed = true;
        continue;
      }
      out = std::move(*r);
    } else {
      // Copied, because the reply outlives the read buffer, which the next datagram overwrites.
      out.assign(datagram.begin(), datagram.end());
    }
    // Two bytes are the least WireID can read.
    if (out.size() <= 1) {
      shortResult = true;
      continue;
    }
    bool m = false;
    if (auto q = takeQuery(ep, WireID(out), out, m)) {
      return Taken{.query = std::move(q), .reply = std::move(out), .decodable = true};
    }
    if (m) {
      mismatch = true;
    } else {
      idMiss = true;
    }
  }
  if (mismatch) return Taken{.reason = "question_mismatch", .decodable = true};
  if (idMiss) return Taken{.reason = "id_miss", .decodable = true};
  if (shortResult) return Taken{.reason = "decoded_short_packet"};
  if (decodeFailed) return Taken{.reason = "decode_failed"};
  return Taken{.reason = "no_decodable_response"};
}

void dnsUDPTransport::closeInvalidState(const Endpoint& ep, size_t n) {
  dnsDebugf("split dns transport invalid empty read transport_id=%d local=%s endpoint=%s bytes=%d",
            id_, localAddr_, epText(ep), n);
  invalidate(errors::Errorf("%w: empty read transport_id=%d", errInvalidDNSUDPTransport, id_));
}

void dnsUDPTransport::logShortPacket(const Endpoint& ep, size_t n) {
  // All drops are counted, but only some logged: the first five, the 10th, the 100th and each
  // 1000th, so a stream of short packets does not flood the log.
  const uint64_t count = ++shortPacketDrops_;
  if (!dnsDebugOn()) return;
  if (!(count <= 5 || count == 10 || count == 100 || count % 1000 == 0)) return;
  dnsDebugf(
      "split dns upstream recv drop transport_id=%d family=ipv%d network=%s local=%s "
      "conn_type=%s reason=short_packet endpoint=%s bytes=%d count=%d inflight=%s",
      id_, family_, network_, localAddr_, connType_, epText(ep), n, count,
      inflightDebugSummary(ep));
}

boost::asio::awaitable<void> dnsUDPTransport::readLoop() {
  // Keeps the transport alive for as long as the loop runs.
  auto self = shared_from_this();
  dnsDebugf(
      "split dns transport read start transport_id=%d family=ipv%d network=%s local=%s "
      "conn_type=%s",
      id_, family_, network_, localAddr_, connType_);
  std::vector<uint8_t> buf(kReadBuffer);
  while (true) {
    auto r = co_await conn_->ReadFrom(buf);
    if (!r) {
      // After a close the failed read is expected and just ends the loop; otherwise the socket
      // itself failed and the transport is invalidated.
      if (!isClosed()) {
        dnsDebugf(
            "split dns transport read failed transport_id=%d family=ipv%d network=%s "
            "local=%s conn_type=%s error=%v",
            id_, family_, network_, localAddr_, connType_, r.error());
        invalidate(
            errors::Errorf("%w: read failed transport_id=%d", errInvalidDNSUDPTransport, id_));
      }
      break;
    }
    const size_t n = r->first;
    auto [ep, ok] = dnsRouterAddrPortFromAddr(r->second);
    if (!ok) {
      dnsDebugf(
          "split dns transport invalid response address transport_id=%d local=%s addr=%v "
          "bytes=%d",
          id_, localAddr_, r->second.String(), n);
      invalidate(errors::Errorf("%w: invalid response address transport_id=%d",
                                errInvalidDNSUDPTransport, id_));
      break;
    }
    // An empty read without a source address is taken as a broken socket. An empty datagram from a
    // real endpoint has a port and is only dropped as short below.
    if (n == 0 && ep.port == 0 && (!ep.ip || ep.ip->Unspecified())) {
      closeInvalidState(ep, n);
      break;
    }
    if (n < 2) {
      logShortPacket(ep, n);
      continue;
    }
    const std::span<const uint8_t> datagram(buf.data(), n);
    const bool debug = dnsDebugOn();  // the lines' fields cost more than the rest of a read
    if (debug) {
      dnsDebugf("split dns upstream recv transport_id=%d local=%s endpoint=%s wire_id=%d bytes=%d",
                id_, localAddr_, epText(ep), WireID(datagram), n);
    }
    Taken t = takeResponse(ep, datagram);
    // Counted even without a matching query, since a late or mismatched reply still shows that the
    // endpoint answers over UDP.
    if (t.decodable) recordReceive(ep);
    if (t.query) {
      const uint16_t upstream = WireID(t.reply);
      // The client knows only its own ID: with originalID 0x1234 the reply starts with 0x12 0x34.
      // takeResponse returns a query only with at least two bytes of reply.
      t.reply[0] = uint8_t(t.query->originalID >> 8);
      t.reply[1] = uint8_t(t.query->originalID);
      if (debug) {
        dnsDebugf(
            "split dns upstream recv matched transport_id=%d local=%s endpoint=%s "
            "upstream_id=%d original_id=%d bytes=%d",
            id_, localAddr_, epText(ep), upstream, t.query->originalID, t.reply.size());
      }
      // The query goes on as a continuation of this read, not inside it: its finalize (the
      // fake-IP projection and its commit among it) would otherwise hold up every reply behind
      // it on this one read, while the pool's other threads take the next datagrams.
      t.query->completeResult(dnsRouterResult{.endpoint = ep, .packet = std::move(t.reply)});
      // takeQuery removes the registration without looking at draining_, so the check for the last
      // query is made here.
      closeIfDrained();
      continue;
    }
    if (debug) {
      dnsDebugf(
          "split dns upstream recv drop transport_id=%d local=%s reason=%s endpoint=%s "
          "wire_id=%d inflight=%s",
          id_, localAddr_, t.reason, epText(ep), WireID(datagram), inflightDebugSummary(ep));
    }
  }
  dnsDebugf(
      "split dns transport read stop transport_id=%d family=ipv%d network=%s local=%s "
      "conn_type=%s",
      id_, family_, network_, localAddr_, connType_);
}

// Keys are separated by commas, as in "tunnel#1/512,tunnel#2/77"; a query without keys gives an
// empty string.
std::string dnsRouterQueryKeySummary(dnsRouterQuery* q, const TunnelLabels* labels) {
  if (q == nullptr) return "<nil>";
  std::string out;
  for (const auto& k : q->keysCopy()) {
    if (!out.empty()) out += ",";
    out += Sprintf("%s/%d", dnsRouterEndpointText(k.key.endpoint, labels), k.key.id);
  }
  return out;
}

std::string dnsRouterQueryTransportSummary(dnsRouterQuery* q) {
  if (q == nullptr) return "<nil>";
  std::string out;
  std::vector<const dnsUDPTransport*> seen;
  for (const auto& k : q->keysCopy()) {
    // A transport with several keys is listed once. The copied keys own their transports, so the
    // addresses in seen stay valid through the loop.
    if (!k.transport || std::find(seen.begin(), seen.end(), k.transport.get()) != seen.end()) {
      continue;
    }
    seen.push_back(k.transport.get());
    if (!out.empty()) out += ",";
    out += Sprintf("%d/%s/%s", k.transport->id(), k.transport->network(), k.transport->localAddr());
  }
  return out;
}

}  // namespace velto::dnsrouter
