// UDP transports: the router's sockets towards upstream resolvers, each shared by every query in
// flight to the same place. A query is registered under (endpoint, upstream message ID); the one
// read task of the transport decodes each datagram with the codecs of the queries in flight to its
// source, checks that it repeats the query's question, puts the client's ID back and hands the
// reply over.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/defer.hpp>
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/async_sync.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_wait.h"
#include "dnsmsg/router_helpers.h"
#include "engine/dnsrouter/endpoint.h"
#include "engine/dnsrouter/router.h"
#include "log/diaglog/diaglog.h"

namespace velto::dnsrouter {

// The router's diagnostic lines: level "debug", category "dns".
template <typename... Args>
void dnsDebugf(std::string_view format, const Args&... args) {
  diaglog::Logf("debug", "dns", format, args...);
}
inline bool dnsDebugOn() { return diaglog::Enabled("debug", "dns"); }

// A value set once, waited for by coroutines with a context. Waiters resume on their own
// executors, never inside Set, as continuations of whoever set the value (asio's defer): a reply
// read on a loop thread resumes its query once the read's step has ended, on whichever of the
// loop's threads takes it first, while the reading task goes on to the next datagram. A query's
// work after its reply (the answer's finalize and write) therefore never holds up the replies
// behind it.
template <typename T>
class OneShot {
 public:
  // Whether this call set the value.
  bool Set(T v) { return set(std::move(v)); }
  bool IsSet() const {
    std::lock_guard l(mu_);
    return value_.has_value();
  }
  std::optional<T> Peek() const {
    std::lock_guard l(mu_);
    return value_;
  }
  // The value, or nothing when ctx ended first.
  boost::asio::awaitable<std::optional<T>> Wait(Context ctx) {
    if (auto v = Peek()) co_return v;
    std::shared_ptr<Slot> slot;
    // Once the waiter is in the slot, the waiting coroutine may resume on another thread and
    // finish (a value set meanwhile, or a context that has already ended firing the slot inline),
    // taking this initiation and the frame's variables with it. The initiation therefore captures
    // only addresses, makes the slot (holding the waiter itself) and stores it in the frame before
    // it publishes the waiter, takes its own copies of the slot and context, and uses nothing else
    // of the frame afterwards. (Copying the shared pointer into the initiation object itself is
    // not enough: a compiler that copies or destroys that temporary more often than the source
    // says loses a reference.)
    std::shared_ptr<Slot>* slotRef = &slot;
    const Context* ctxRef = &ctx;
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this, slotRef, ctxRef](auto handler) {
          using Handler = decltype(handler);
          const std::shared_ptr<Slot> s = std::make_shared<SlotFor<Handler>>(std::move(handler));
          *slotRef = s;
          const Context c = *ctxRef;
          bool set;
          {
            std::lock_guard l(mu_);
            set = value_.has_value();
            if (!set) waiters_.push_back(s);
          }
          if (set) {
            Fire(s.get());
            return;
          }
          // The callback holds the slot by address: the waiter stops the registration (which
          // waits for a callback under way) before it lets the slot go, and a slot that goes
          // with a waiter never resumed stops it in its own destruction.
          Slot* raw = s.get();
          CancelRegistration reg = c.OnCancel([raw] { Fire(raw); });
          std::unique_lock sl(s->mu);
          if (s->resumed) {
            // The waiter already ran and has finished with the slot: a registration left in it
            // would keep the slot's callback until the context ends.
            sl.unlock();
            reg.Stop();
            return;
          }
          s->reg = std::move(reg);
        },
        boost::asio::use_awaitable);
    CancelRegistration reg;
    {
      std::lock_guard sl(slot->mu);
      slot->resumed = true;
      reg = std::move(slot->reg);
    }
    reg.Stop();
    {
      std::lock_guard l(mu_);
      waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), slot), waiters_.end());
    }
    co_return Peek();
  }

 private:
  struct Slot {
    virtual ~Slot() = default;
    // Hands the waiter to its executor; called once, by whoever took armed.
    virtual void resume() = 0;
    std::mutex mu;
    bool armed = true;     // the waiter is still in the slot
    bool resumed = false;  // the waiting coroutine has taken the registration
    CancelRegistration reg;
  };
  // The waiter is kept as it is, without a type-erased copy, and handed on as a continuation of
  // whoever sets the value (asio's defer).
  template <typename Handler>
  struct SlotFor final : Slot {
    explicit SlotFor(Handler&& h) : handler(std::move(h)) {}
    // A callback under way ends before the waiter it would resume goes.
    ~SlotFor() override { this->reg.Stop(); }
    void resume() override {
      auto ex = boost::asio::get_associated_executor(*handler);
      boost::asio::defer(ex, std::move(*handler));
    }
    std::optional<Handler> handler;
  };
  static void Fire(Slot* s) {
    {
      std::lock_guard l(s->mu);
      if (!s->armed) return;
      s->armed = false;
    }
    s->resume();
  }
  bool set(T v) {
    Waiters wake;
    {
      std::lock_guard l(mu_);
      if (value_) return false;
      value_ = std::move(v);
      wake.swap(waiters_);
    }
    for (auto& s : wake) Fire(s.get());
    return true;
  }
  // Almost every value has one waiter at most: kept without an allocation of its own.
  using Waiters = boost::container::small_vector<std::shared_ptr<Slot>, 1>;
  mutable std::mutex mu_;
  std::optional<T> value_;
  Waiters waiters_;
};

class dnsUDPTransport;
struct dnsRouterQuery;

struct dnsRouterInflightKey {
  Endpoint endpoint;
  uint16_t id = 0;
  friend bool operator==(const dnsRouterInflightKey&, const dnsRouterInflightKey&) = default;
};
struct dnsRouterInflightKeyHash {
  size_t operator()(const dnsRouterInflightKey& k) const {
    return EndpointHash{}(k.endpoint) * 65599 + k.id;
  }
};

struct dnsRouterInflight {
  std::shared_ptr<dnsRouterQuery> query;
  std::shared_ptr<EncryptedDNSComposer> codec;  // none for plain DNS
};

struct dnsRouterRegisteredKey {
  std::shared_ptr<dnsUDPTransport> transport;
  dnsRouterInflightKey key;
};

struct dnsRouterTransportEndpoint {
  const dnsUDPTransport* transport = nullptr;
  Endpoint endpoint;
  friend bool operator==(const dnsRouterTransportEndpoint&,
                         const dnsRouterTransportEndpoint&) = default;
};
struct dnsRouterTransportEndpointHash {
  size_t operator()(const dnsRouterTransportEndpoint& k) const {
    return std::hash<const void*>{}(k.transport) ^ EndpointHash {}(k.endpoint);
  }
};

struct dnsRouterResult {
  Endpoint endpoint;
  std::vector<uint8_t> packet;
  Error err;
};

// One client query in flight.
struct dnsRouterQuery {
  packet::FlowID flow;
  uint16_t originalID = 0;
  // The question a reply must repeat; none when the client's question cannot be read (then the
  // ID alone matches).
  std::optional<dnsmsg::dnsQuestionKey> question;

  // A query almost always goes to one place: its lists hold one entry without an allocation.
  using Keys = boost::container::small_vector<dnsRouterRegisteredKey, 1>;
  using Sent = boost::container::small_vector<dnsRouterTransportEndpoint, 1>;
  std::mutex mu;  // guards keys and sent
  Keys keys;
  // The transport-and-endpoint pairs written to, each once (a query goes to a few at most).
  Sent sent;

  OneShot<dnsRouterResult> resultc;

  bool completeResult(dnsRouterResult r) { return resultc.Set(std::move(r)); }
  Keys keysCopy() {
    std::lock_guard l(mu);
    return keys;
  }
};

// A creation of a transport in progress.
struct dnsUDPTransportCreate {
  int waiters = 0;  // guarded by the router's lock
  uint64_t generation = 0;
  OneShot<std::pair<std::shared_ptr<dnsUDPTransport>, Error>> done;

  void complete(std::shared_ptr<dnsUDPTransport> t, Error err) {
    done.Set({std::move(t), std::move(err)});
  }
  boost::asio::awaitable<std::pair<std::shared_ptr<dnsUDPTransport>, Error>> wait(Context ctx) {
    auto r = co_await done.Wait(ctx);
    if (!r) co_return std::pair<std::shared_ptr<dnsUDPTransport>, Error>{nullptr, Cause(ctx)};
    co_return *r;
  }
};

using TunnelLabels = std::unordered_map<Endpoint, int, EndpointHash>;

// "tunnel#N" for a labelled tunnel endpoint, else its address and port.
std::string dnsRouterEndpointText(const Endpoint& e, const TunnelLabels* labels);

// The pool key: the family, the tunnel endpoint of a native transport (empty for a direct one),
// and the slot of a direct transport (0 for a native one).
struct dnsUDPTransportKey {
  int family = 4;
  Endpoint endpoint;
  int slot = 0;
  friend bool operator==(const dnsUDPTransportKey&, const dnsUDPTransportKey&) = default;
};
struct dnsUDPTransportKeyHash {
  size_t operator()(const dnsUDPTransportKey& k) const {
    return EndpointHash{}(k.endpoint) * 31 + size_t(k.family) * 1009 + size_t(k.slot);
  }
};

inline const Error errNoFreeDNSMessageID = Error::Sentinel("no free DNS message ID");
// An ID already in flight to the endpoint on the transport: the caller draws another.
inline const Error errDNSMessageIDInUse = Error::Sentinel("DNS message ID in flight");

class dnsUDPTransport : public std::enable_shared_from_this<dnsUDPTransport> {
 public:
  dnsUDPTransport(std::shared_ptr<PacketConn> conn, uint64_t id, int family, std::string network,
                  Clock& clock, std::function<void(dnsUDPTransport*, Error)> onInvalid);

  // Set by the pool before the transport is shared.
  dnsUDPTransportKey key;
  std::weak_ptr<dnsUDPTransportCreate> nativeCreate;  // weak: the record holds the transport
  std::function<void(dnsUDPTransport*)> onClosed;
  std::shared_ptr<std::atomic<std::shared_ptr<const TunnelLabels>>> tunnelLabels;
  int nativeUsers = 0;  // guarded by the router's lock
  uint64_t uses = 0;    // queries handed this transport; guarded by the router's lock

  const std::shared_ptr<PacketConn>& conn() const { return conn_; }
  const Endpoint& endpoint() const { return key.endpoint; }
  uint64_t id() const { return id_; }
  int family() const { return family_; }
  const std::string& network() const { return network_; }
  const std::string& localAddr() const { return localAddr_; }
  const std::string& connType() const { return connType_; }

  // Fails with the close error on a closed transport, with an error wrapping errDNSTransportReset
  // on a draining one, with errDNSMessageIDInUse when the ID is in flight to the endpoint, and
  // with errNoFreeDNSMessageID when every ID to it is.
  Status register_(const Endpoint& ep, uint16_t id, std::shared_ptr<dnsRouterQuery> query,
                   std::shared_ptr<EncryptedDNSComposer> codec);
  void unregister(const Endpoint& ep, uint16_t id, const dnsRouterQuery* query);
  boost::asio::awaitable<Status> write(Context ctx, const Endpoint& ep,
                                       std::span<const uint8_t> bytes);
  // The same write done at once, for a socket whose writes never wait; nothing for the others,
  // which are written with write.
  std::optional<Status> writeNow(const Endpoint& ep, std::span<const uint8_t> bytes);
  boost::asio::awaitable<void> readLoop();

  uint64_t receiveSequence(const Endpoint& ep) const;
  void recordReceive(const Endpoint& ep);
  void drain(Duration timeout);
  void closeIfDrained();
  // Whether this call closed it, and the queries this close completed.
  std::pair<bool, std::vector<std::shared_ptr<dnsRouterQuery>>> closeWithErrorAndQueries(Error err);
  void invalidate(Error err);
  bool isClosed() const;
  int inflightCount() const;
  std::string inflightDebugSummary(const Endpoint& ep) const;
  uint64_t shortPacketDrops() const { return shortPacketDrops_.load(); }

  struct Taken {
    std::shared_ptr<dnsRouterQuery> query;
    std::vector<uint8_t> reply;
    std::string reason;
    bool decodable = false;
  };
  Taken takeResponse(const Endpoint& ep, std::span<const uint8_t> datagram);

 private:
  // The codecs of the queries in flight to ep, plain DNS (null) last; almost always one.
  using Codecs = boost::container::small_vector<std::shared_ptr<EncryptedDNSComposer>, 1>;
  Codecs responseCodecs(const Endpoint& ep);
  // The query registered under the key if the reply answers its question; the registration is
  // taken and the query's other keys are forgotten. mismatch tells a question that differs.
  std::shared_ptr<dnsRouterQuery> takeQuery(const Endpoint& ep, uint16_t id,
                                            std::span<const uint8_t> reply, bool& mismatch);
  void closeInvalidState(const Endpoint& ep, size_t n);
  void logShortPacket(const Endpoint& ep, size_t n);
  std::string epText(const Endpoint& ep) const;

  const std::shared_ptr<PacketConn> conn_;
  ImmediatePacketWriter* immediate_ = nullptr;  // conn_'s writes that never wait, if it has them
  const uint64_t id_;
  const int family_;
  const std::string network_;
  std::string localAddr_;
  std::string connType_;
  Clock& clock_;
  std::function<void(dnsUDPTransport*, Error)> onInvalid_;

  mutable std::mutex mu_;
  std::unordered_map<dnsRouterInflightKey, dnsRouterInflight, dnsRouterInflightKeyHash> inflight_;
  std::unordered_map<Endpoint, int, EndpointHash> perEndpoint_;
  size_t codecInflight_ = 0;  // registrations with a codec
  std::unordered_map<Endpoint, uint64_t, EndpointHash> receives_;
  bool draining_ = false;
  TimerHandle drainTimer_;
  bool closed_ = false;
  Error closeErr_;
  bool closeDone_ = false;  // raised once closing has finished
  ContextCondition closeCond_;
  std::atomic<uint64_t> shortPacketDrops_{0};
};

// "<nil>" or "endpoint/id,..." per key of the query.
std::string dnsRouterQueryKeySummary(dnsRouterQuery* q, const TunnelLabels* labels);
// "<nil>" or "transport_id/network/local,..." per distinct transport of the query.
std::string dnsRouterQueryTransportSummary(dnsRouterQuery* q);

}  // namespace velto::dnsrouter
