// The control plane's own DNS resolver: how the daemon finds the service backend's hosts without
// the system resolver, and so without whatever the tunnel or the local network does to DNS.
//
// Lookups go through tiers. Public resolvers are asked over DNS-over-TLS, then DNS-over-HTTPS, at
// fixed bootstrap addresses so that no name must be resolved first; when both fail, plain DNS is
// asked, first of the same public resolvers on port 53, then of the user's trusted local servers,
// then of the system's servers. A health cache remembers the resolver, protocol and address that
// last answered; an answer cache keeps recent answers for their TTL; for 120 s after the
// encrypted tiers failed the plain tiers go first. Every lookup that reaches the tiers leaves a
// HostResolverStatus behind for the daemon status.
//
//   auto r = controldns::NewResolver(
//       {.SystemDNSProvider = provider, .NetworkDialer = dialer, .clock = &clock});
//   backend_env.resolver = r;  // the owner's apiutil::BackendEnv
//
// Threads: a Resolver is shared by every caller; LookupIPAddr may run from many coroutines at
// once, each on a strand (or a single-threaded executor), as every Context-bound Asio operation
// must. The providers are called without the resolver's lock held; the dialer's SupportsAddr
// with it held.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apiutil/net.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "controldns/dialer.h"
#include "http/trust_anchors.h"

// The TLS context of the DoT tier is held through a pointer; its header stays in transport.cpp.
namespace boost::asio::ssl {
class context;
}

namespace velto::controldns {

// Every failed lookup wraps it; the start-up auto-connect treats it as retryable.
inline const Error ErrControlPlaneDNSLookup = Error::Sentinel("control-plane DNS lookup");

// An address and a port (a DNS server).
struct AddrPort {
  asio::ip::address Addr;
  uint16_t Port = 0;
  // "ip:port", an IPv6 address in brackets.
  std::string String() const;
  friend bool operator==(const AddrPort&, const AddrPort&) = default;
};

// One public resolver of the table.
struct ControlPlaneResolver {
  std::string Name;         // logs, errors, status; the health cache's key
  std::string TLSHostname;  // DoH URL host and TLS name
  std::string DoTHostname;  // DoT TLS name; empty: TLSHostname
  std::vector<asio::ip::address_v4> IPv4;
  std::vector<asio::ip::address_v6> IPv6;
  std::string DoHPath;   // empty: "/dns-query"
  uint16_t DoHPort = 0;  // 0: 443
  uint16_t DoTPort = 0;  // 0: 853
};

// The built-in table: cloudflare, google, quad9.
std::vector<ControlPlaneResolver> BuiltinControlPlaneResolvers();

struct SystemDNSProviderResult {
  std::vector<AddrPort> Endpoints;
  std::string Source;
};

struct ResolverOptions {
  std::vector<ControlPlaneResolver> Resolvers;  // empty: the built-in table
  Duration Timeout{};                           // <= 0: 5 s
  Duration AttemptTimeout{};                    // <= 0: each protocol's own
  Duration DoTAttemptTimeout{};                 // <= 0: AttemptTimeout, else 800 ms
  Duration DoHAttemptTimeout{};                 // <= 0: AttemptTimeout, else 1500 ms
  Duration PlainAttemptTimeout{};               // <= 0: AttemptTimeout, else 1000 ms
  Duration HealthCacheTTL{};                    // <= 0: 600 s
  Duration AnswerCacheMaxTTL{};                 // 0: 300 s; negative turns the answer cache off
  int AnswerCacheCapacity = 0;                  // 0: 32; negative turns the answer cache off
  // Certificates the DoT and DoH peers are verified against; none: the system's.
  std::optional<http::TrustAnchors> TLSConfig;
  std::vector<AddrPort> SystemDNSEndpoints;  // ignored when SystemDNSProvider is set
  std::vector<AddrPort> UserDNSEndpoints;    // ignored when UserDNSProvider is set
  std::function<std::vector<AddrPort>()> UserDNSProvider;
  std::function<SystemDNSProviderResult()> SystemDNSProvider;
  std::shared_ptr<apiutil::NetworkDialer> NetworkDialer;  // none: SystemNetworkDialer
  Clock* clock = nullptr;                                 // required
};

using resolverProtocol = std::string;  // "dot", "doh", "plain"

// What one transport attempt reports.
struct dnsLookupResult {
  std::vector<asio::ip::address> addrs;
  Duration ttl{};
};

class Resolver final : public apiutil::HostResolver,
                       public apiutil::hostResolverNetworkChangeHandler,
                       public apiutil::hostResolverStatusProvider,
                       public std::enable_shared_from_this<Resolver> {
 public:
  explicit Resolver(ResolverOptions opts);
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // On success the list is never empty and belongs to the caller.
  asio::awaitable<Result<std::vector<asio::ip::address>>> LookupIPAddr(Context ctx,
                                                                       std::string host) override;
  // Rereads the system servers and forgets the health cache, the answers and the failure window.
  void OnNetworkChange() override;
  apiutil::HostResolverStatus GetHostResolverStatus() override;

  // ---- the transports (each asks for A, then AAAA, of one server) ----
  asio::awaitable<Result<dnsLookupResult>> lookupViaDoH(Context ctx, asio::ip::address bootstrap,
                                                        std::string host,
                                                        const ControlPlaneResolver& entry);
  asio::awaitable<Result<dnsLookupResult>> lookupViaDoT(Context ctx, asio::ip::address bootstrap,
                                                        std::string host,
                                                        const ControlPlaneResolver& entry);
  asio::awaitable<Result<dnsLookupResult>> lookupViaPlainDNS(Context ctx, asio::ip::address server,
                                                             uint16_t port, std::string host);

  // ---- pieces of the lookup, for tests ----
  bool plainFallbackPreferred();
  Duration plainFallbackReserve();
  std::optional<std::vector<asio::ip::address>> lookupAnswerCache(const std::string& host);
  void storeAnswerCache(const std::string& host, const std::vector<asio::ip::address>& addrs,
                        Duration ttl);
  size_t answerCacheSize();
  const std::vector<ControlPlaneResolver>& resolvers() const { return resolvers_; }
  Duration timeout() const { return timeout_; }
  Duration dotAttemptTimeout() const { return dotAttemptTimeout_; }
  Duration dohAttemptTimeout() const { return dohAttemptTimeout_; }
  Duration plainAttemptTimeout() const { return plainAttemptTimeout_; }
  Duration healthCacheTTL() const { return healthCacheTTL_; }
  Duration answerCacheMaxTTL() const { return answerCacheMaxTTL_; }
  int answerCacheCapacity() const { return answerCacheCapacity_; }
  std::vector<AddrPort> systemDNSEndpoints();
  std::vector<AddrPort> userDNSEndpoints() const { return userDNSEndpoints_; }

 private:
  // The answer a lookup gives without asking anyone: the host as an address literal, or the usable
  // addresses of a cached answer; logged as the lookup's end when logging.
  std::optional<std::vector<asio::ip::address>> answerWithoutAsking(const std::string& host,
                                                                    MonoTime start, bool logging);
  struct healthEntry {
    std::string resolverName;
    resolverProtocol protocol;
    asio::ip::address bootstrap;
    MonoTime expireAt{};
    bool operator==(const healthEntry&) const = default;
  };
  struct answerEntry {
    std::vector<asio::ip::address> addrs;
    MonoTime expireAt{};
  };
  struct resolverTask {
    size_t index = 0;
    std::vector<asio::ip::address> bootstraps;
  };
  struct resolverLookupResult {
    Result<dnsLookupResult> answer = dnsLookupResult{};
    size_t resolverIndex = 0;
    resolverProtocol protocol;
    asio::ip::address bootstrap;
  };
  struct raceState;
  struct tierOutcome;

  // The tiers: an answer, nothing (no error) or an error.
  asio::awaitable<tierOutcome> lookupViaHealthCache(const Context& ctx, const std::string& host);
  asio::awaitable<tierOutcome> lookupGlobalResolverProtocol(const Context& ctx,
                                                            const std::string& host,
                                                            resolverProtocol protocol);
  asio::awaitable<void> raceWorker(std::shared_ptr<raceState> race, Context ctx, resolverTask task,
                                   resolverProtocol protocol, std::string host);
  asio::awaitable<Result<dnsLookupResult>> lookupResolverBootstrap(Context ctx,
                                                                   const std::string& host,
                                                                   size_t index,
                                                                   resolverProtocol protocol,
                                                                   asio::ip::address bootstrap);
  asio::awaitable<tierOutcome> lookupLocalPlain(const Context& ctx, const std::string& host,
                                                bool system);

  bool usable(const asio::ip::address& a);
  bool usableLocked(const asio::ip::address& a);
  std::vector<asio::ip::address> usableBootstraps(const ControlPlaneResolver& r);
  std::vector<asio::ip::address> filterUsable(const std::vector<asio::ip::address>& addrs);
  std::vector<AddrPort> currentUserDNSEndpoints();
  void storeHealthCache(size_t index, const resolverProtocol& protocol,
                        const asio::ip::address& bootstrap);
  void clearHealthCacheIf(const healthEntry& e);
  void clearEncryptedTierFailure();
  void recordGlobalSuccess(size_t index, const resolverProtocol& protocol,
                           const asio::ip::address& bootstrap, bool health_hit);
  void recordLocalSuccess(const AddrPort& server, bool system, const std::string& source);
  void recordLookupFailure(const Error& err);
  void sweepAnswerCacheLocked(MonoTime now);
  void evictOldestAnswerCacheEntryLocked();
  // One DNS exchange of the transports, for A or AAAA.
  asio::awaitable<Result<dnsLookupResult>> lookupFrame(
      Context ctx,
      std::function<asio::awaitable<Result<dnsLookupResult>>(Context, uint16_t)> query);
  // Parameters by value: the frame owns them (they are called through lambdas that return the
  // awaitable at once).
  asio::awaitable<Result<dnsLookupResult>> queryPlainDNS(Context ctx, std::string address,
                                                         std::string host, uint16_t qtype);
  asio::awaitable<Result<dnsLookupResult>> queryDoT(Context ctx, asio::ip::address bootstrap,
                                                    std::string host, ControlPlaneResolver entry,
                                                    uint16_t qtype);
  asio::ssl::context& dotTLSContext();

  std::vector<ControlPlaneResolver> resolvers_;
  Duration timeout_{};
  Duration dotAttemptTimeout_{};
  Duration dohAttemptTimeout_{};
  Duration plainAttemptTimeout_{};
  Duration healthCacheTTL_{};
  Duration answerCacheMaxTTL_{};
  int answerCacheCapacity_ = 0;
  std::optional<http::TrustAnchors> tlsConfig_;
  std::vector<AddrPort> userDNSEndpoints_;
  std::function<std::vector<AddrPort>()> userDNSProvider_;
  std::function<SystemDNSProviderResult()> systemDNSProvider_;
  std::shared_ptr<apiutil::NetworkDialer> networkDialer_;
  Clock& clock_;

  std::once_flag dotTLSOnce_;
  struct tlsContextDeleter {  // in transport.cpp, where the context is a complete type
    void operator()(asio::ssl::context* c) const;
  };
  std::unique_ptr<asio::ssl::context, tlsContextDeleter> dotTLS_;
  Error dotTLSErr_;

  std::mutex mu_;
  std::vector<AddrPort> systemDNSEndpoints_;  // guarded by mu_
  std::string systemDNSSource_;               // guarded by mu_
  healthEntry healthCache_;                   // guarded by mu_; empty name: none
  std::map<std::string, answerEntry> answerCache_;
  MonoTime encryptedTierFailedUntil_{};  // zero: no failure window
  apiutil::HostResolverStatus status_;
};

std::shared_ptr<Resolver> NewResolver(ResolverOptions opts);

// Trimmed, one trailing dot removed, lower case: the answer cache's key and the queried name.
std::string normalizeHost(std::string_view host);
// Valid, specified servers only, IPv4-mapped as IPv4, port 0 as 53, repeats dropped.
std::vector<AddrPort> normalizeEndpoints(const std::vector<AddrPort>& in);
// The addresses' texts joined by ",".
std::string controlDNSAddrsString(const std::vector<asio::ip::address>& addrs);
// The context of the encrypted tiers: reserve before parent's deadline (10 ms at least left);
// only cancellation is added when there is no reserve or no deadline.
std::pair<Context, CancelFunc> contextWithDeadlineReserve(const Context& parent, Duration reserve,
                                                          Clock& clock);

// ---- transport helpers ----

// "https://" TLSHostname (":" port unless 443, the host in brackets when it holds a colon) and
// DoHPath ("/dns-query" when empty, a leading "/" added).
std::string dohURL(const ControlPlaneResolver& entry);
// DoTHostname trimmed, or TLSHostname when that is blank.
std::string dotHostname(const ControlPlaneResolver& entry);
// Writes until all of data is written; a write that takes nothing without an error fails with
// ErrShortWrite.
using writeFunc = std::function<asio::awaitable<Result<size_t>>(std::span<const uint8_t>)>;
asio::awaitable<Status> writeAll(writeFunc write, std::span<const uint8_t> data);

// ---- system and user-local servers ----

// The servers a system or user-local DNS list may hand the resolver: no unspecified, loopback,
// multicast or link-local address, nothing in 198.18.0.0/15 or fd00::/96 (the fake-IP pools),
// then normalised as the resolver does.
std::vector<AddrPort> FilterSystemDNSEndpoints(const std::vector<AddrPort>& in);
bool usableSystemDNSServerAddr(const asio::ip::address& addr);

// The "nameserver" lines of a resolv.conf text, port 53, in order; other lines are ignored.
std::vector<AddrPort> ParseResolvConfNameservers(std::string_view text);
// A system DNS provider over a resolv.conf reader (Linux stands for the primary link's servers
// this way): the filtered nameservers with source "observer", or nothing when the read fails.
std::function<SystemDNSProviderResult()> ResolvConfSystemDNSProvider(
    std::function<Result<std::string>()> read);
// Reads /etc/resolv.conf.
Result<std::string> ReadSystemResolvConf();

}  // namespace velto::controldns
