// The resolver's tiers, caches, failure window, deadline reserve and status.
#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <optional>

#include "base/asio_context.h"
#include "base/format.h"
#include "base/task_group.h"
#include "base/unicode.h"
#include "controldns/controldns.h"
#include "log/diaglog/diaglog.h"
#include "sensitive/sensitive.h"

namespace velto::controldns {

namespace {

using asio::ip::address;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr Duration kDefaultTimeout = seconds(5);
constexpr Duration kDefaultDoTAttempt = milliseconds(800);
constexpr Duration kDefaultDoHAttempt = milliseconds(1500);
constexpr Duration kDefaultPlainAttempt = milliseconds(1000);
constexpr Duration kDefaultHealthTTL = seconds(600);
constexpr Duration kDefaultAnswerMaxTTL = seconds(300);
constexpr int kDefaultAnswerCapacity = 32;
constexpr Duration kEncryptedFailureWindow = seconds(120);
constexpr Duration kMaxPlainReserve = seconds(2);
constexpr Duration kMinEncryptedShare = milliseconds(10);

template <typename... Args>
void Logf(std::string_view format, const Args&... args) {
  diaglog::Logf("debug", "controldns", format, args...);
}

// The answers are the backend's addresses: redacted as its host names are.
std::string redactedAddrs(const std::vector<address>& addrs) {
  std::string out;
  for (const address& a : addrs) {
    if (!out.empty()) out += ',';
    out += sensitive::RedactHost(a.to_string());
  }
  return out;
}

// Log arguments cost (redaction hashes the host): they are built only while the log is on.
bool Logging() { return diaglog::Enabled("debug", "controldns"); }

int64_t Millis(Duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

std::string GlobalTier(const resolverProtocol& p) {
  if (p == "dot" || p == "doh" || p == "plain") return "global-" + p;
  return "global";
}

}  // namespace

struct Resolver::tierOutcome {
  std::optional<dnsLookupResult> answer;
  Error err;  // with no answer; neither: the tier had nothing to try
};

// What the racers of one tier report, by resolver index; each racer writes its own slot once,
// before it ends, and the lookup reads it after the task group reported that end.
struct Resolver::raceState {
  explicit raceState(size_t n) : results(n) {}
  std::vector<std::optional<resolverLookupResult>> results;
};

// ---- construction ----

Resolver::Resolver(ResolverOptions o) : clock_(RequiredClock(o.clock)) {
  resolvers_ = o.Resolvers.empty() ? BuiltinControlPlaneResolvers() : o.Resolvers;
  for (ControlPlaneResolver& r : resolvers_) {
    if (r.DoHPath.empty()) r.DoHPath = "/dns-query";
    if (r.DoHPort == 0) r.DoHPort = 443;
    if (r.DoTPort == 0) r.DoTPort = 853;
  }
  timeout_ = o.Timeout > Duration::zero() ? o.Timeout : kDefaultTimeout;
  Duration attempt = o.AttemptTimeout;
  if (attempt > timeout_) attempt = timeout_;
  auto pick = [&](Duration own, Duration fallback) {
    Duration d = own > Duration::zero() ? own : attempt > Duration::zero() ? attempt : fallback;
    return std::min(d, timeout_);
  };
  dotAttemptTimeout_ = pick(o.DoTAttemptTimeout, kDefaultDoTAttempt);
  dohAttemptTimeout_ = pick(o.DoHAttemptTimeout, kDefaultDoHAttempt);
  plainAttemptTimeout_ = pick(o.PlainAttemptTimeout, kDefaultPlainAttempt);
  healthCacheTTL_ = o.HealthCacheTTL > Duration::zero() ? o.HealthCacheTTL : kDefaultHealthTTL;
  answerCacheMaxTTL_ =
      o.AnswerCacheMaxTTL == Duration::zero() ? kDefaultAnswerMaxTTL : o.AnswerCacheMaxTTL;
  answerCacheCapacity_ =
      o.AnswerCacheCapacity == 0 ? kDefaultAnswerCapacity : o.AnswerCacheCapacity;
  tlsConfig_ = o.TLSConfig;
  userDNSEndpoints_ = normalizeEndpoints(o.UserDNSEndpoints);
  userDNSProvider_ = std::move(o.UserDNSProvider);
  systemDNSProvider_ = std::move(o.SystemDNSProvider);
  if (systemDNSProvider_) {
    SystemDNSProviderResult got = systemDNSProvider_();
    systemDNSEndpoints_ = normalizeEndpoints(got.Endpoints);
    if (!systemDNSEndpoints_.empty()) systemDNSSource_ = unicode::TrimSpace(got.Source);
  } else {
    systemDNSEndpoints_ = normalizeEndpoints(o.SystemDNSEndpoints);
  }
  networkDialer_ =
      o.NetworkDialer ? std::move(o.NetworkDialer) : std::make_shared<SystemNetworkDialer>();
}

std::shared_ptr<Resolver> NewResolver(ResolverOptions opts) {
  return std::make_shared<Resolver>(std::move(opts));
}

// ---- usable addresses ----

bool Resolver::usable(const address& a) { return SupportsAddr(networkDialer_.get(), a); }

std::vector<address> Resolver::usableBootstraps(const ControlPlaneResolver& r) {
  std::vector<address> out;
  for (const auto& a : r.IPv4) {
    if (usable(a)) out.emplace_back(a);
  }
  for (const auto& a : r.IPv6) {
    if (usable(a)) out.emplace_back(a);
  }
  return out;
}

std::vector<address> Resolver::filterUsable(const std::vector<address>& addrs) {
  std::vector<address> out;
  for (const address& a : addrs) {
    if (usable(a)) out.push_back(a);
  }
  return out;
}

std::vector<AddrPort> Resolver::currentUserDNSEndpoints() {
  if (userDNSProvider_) return normalizeEndpoints(userDNSProvider_());
  std::lock_guard lk(mu_);
  return userDNSEndpoints_;
}

std::vector<AddrPort> Resolver::systemDNSEndpoints() {
  std::lock_guard lk(mu_);
  return systemDNSEndpoints_;
}

// ---- failure window and deadline reserve ----

bool Resolver::plainFallbackPreferred() {
  {
    std::lock_guard lk(mu_);
    if (encryptedTierFailedUntil_ == MonoTime{} ||
        clock_.Monotonic() >= encryptedTierFailedUntil_) {
      return false;
    }
    if (userDNSProvider_ || !userDNSEndpoints_.empty() || !systemDNSEndpoints_.empty()) {
      return true;
    }
  }
  for (const ControlPlaneResolver& r : resolvers_) {
    if (!usableBootstraps(r).empty()) return true;
  }
  return false;
}

void Resolver::clearEncryptedTierFailure() {
  std::lock_guard lk(mu_);
  encryptedTierFailedUntil_ = MonoTime{};
}

Duration Resolver::plainFallbackReserve() {
  size_t n = 0;
  for (const ControlPlaneResolver& r : resolvers_) n += usableBootstraps(r).size();
  for (const AddrPort& ep : currentUserDNSEndpoints()) n += usable(ep.Addr);
  for (const AddrPort& ep : systemDNSEndpoints()) n += usable(ep.Addr);
  if (n == 0) return Duration::zero();
  return std::min(plainAttemptTimeout_ * static_cast<int64_t>(std::min<size_t>(n, 2)),
                  kMaxPlainReserve);
}

std::pair<Context, CancelFunc> contextWithDeadlineReserve(const Context& parent, Duration reserve,
                                                          Clock& clock) {
  if (reserve > Duration::zero()) {
    if (std::optional<MonoTime> deadline = parent.Deadline()) {
      const Duration left = *deadline - clock.Monotonic();
      if (left > Duration::zero()) {
        Duration limit = left - reserve;
        if (limit <= Duration::zero()) limit = std::min(left, kMinEncryptedShare);
        return Context::WithTimeout(parent, limit, clock);
      }
    }
  }
  return Context::WithCancel(parent);
}

// ---- answer cache ----

void Resolver::sweepAnswerCacheLocked(MonoTime now) {
  std::erase_if(answerCache_, [now](const auto& kv) { return kv.second.expireAt <= now; });
}

void Resolver::evictOldestAnswerCacheEntryLocked() {
  auto oldest = std::min_element(
      answerCache_.begin(), answerCache_.end(),
      [](const auto& a, const auto& b) { return a.second.expireAt < b.second.expireAt; });
  if (oldest != answerCache_.end()) answerCache_.erase(oldest);
}

std::optional<std::vector<address>> Resolver::lookupAnswerCache(const std::string& host) {
  std::lock_guard lk(mu_);
  sweepAnswerCacheLocked(clock_.Monotonic());
  auto it = answerCache_.find(host);
  if (it == answerCache_.end()) return std::nullopt;
  return it->second.addrs;
}

void Resolver::storeAnswerCache(const std::string& host, const std::vector<address>& addrs,
                                Duration ttl) {
  if (host.empty() || addrs.empty() || ttl <= Duration::zero() || answerCacheCapacity_ <= 0 ||
      answerCacheMaxTTL_ <= Duration::zero()) {
    return;
  }
  std::lock_guard lk(mu_);
  const MonoTime now = clock_.Monotonic();
  sweepAnswerCacheLocked(now);
  if (!answerCache_.contains(host) &&
      answerCache_.size() >= static_cast<size_t>(answerCacheCapacity_)) {
    evictOldestAnswerCacheEntryLocked();
  }
  answerCache_[host] = answerEntry{addrs, AddSat(now, std::min(ttl, answerCacheMaxTTL_))};
}

size_t Resolver::answerCacheSize() {
  std::lock_guard lk(mu_);
  sweepAnswerCacheLocked(clock_.Monotonic());
  return answerCache_.size();
}

// ---- health cache ----

void Resolver::storeHealthCache(size_t index, const resolverProtocol& protocol,
                                const address& bootstrap) {
  if (index >= resolvers_.size() || resolvers_[index].Name.empty()) return;
  std::lock_guard lk(mu_);
  healthCache_ = healthEntry{resolvers_[index].Name, protocol, bootstrap,
                             AddSat(clock_.Monotonic(), healthCacheTTL_)};
}

void Resolver::clearHealthCacheIf(const healthEntry& e) {
  std::lock_guard lk(mu_);
  if (healthCache_ == e) healthCache_ = healthEntry{};
}

asio::awaitable<Resolver::tierOutcome> Resolver::lookupViaHealthCache(const Context& ctx,
                                                                      const std::string& host) {
  healthEntry e;
  size_t index = 0;
  {
    std::lock_guard lk(mu_);
    e = healthCache_;
    if (e.resolverName.empty()) co_return tierOutcome{};
    auto it = std::find_if(resolvers_.begin(), resolvers_.end(),
                           [&](const ControlPlaneResolver& r) { return r.Name == e.resolverName; });
    const bool valid =
        it != resolvers_.end() && usable(e.bootstrap) && clock_.Monotonic() < e.expireAt;
    if (!valid) {
      healthCache_ = healthEntry{};
      co_return tierOutcome{};
    }
    index = static_cast<size_t>(it - resolvers_.begin());
  }
  Result<dnsLookupResult> r =
      co_await lookupResolverBootstrap(ctx, host, index, e.protocol, e.bootstrap);
  if (r && !r->addrs.empty()) {
    storeHealthCache(index, e.protocol, e.bootstrap);
    recordGlobalSuccess(index, e.protocol, e.bootstrap, true);
    co_return tierOutcome{std::move(*r), Error()};
  }
  clearHealthCacheIf(e);
  Error cause = r ? errors::New("no A/AAAA records") : r.error();
  co_return tierOutcome{std::nullopt, errors::Errorf("cached %s/%s/%s: %w", e.resolverName,
                                                     e.protocol, e.bootstrap.to_string(), cause)};
}

// ---- global tiers ----

asio::awaitable<Result<dnsLookupResult>> Resolver::lookupResolverBootstrap(
    Context ctx, const std::string& host, size_t index, resolverProtocol protocol,
    address bootstrap) {
  const ControlPlaneResolver& entry = resolvers_[index];
  const bool logging = Logging();
  const std::string rhost = logging ? sensitive::RedactHost(host) : std::string();
  const std::string b = logging ? bootstrap.to_string() : std::string();
  if (logging)
    Logf("attempt start host=%s resolver=%s protocol=%s bootstrap=%s", rhost, entry.Name, protocol,
         b);
  const MonoTime start = clock_.Monotonic();
  Result<dnsLookupResult> r;
  if (protocol == "dot") {
    auto [actx, cancel] = Context::WithTimeout(ctx, dotAttemptTimeout_, clock_);
    r = co_await lookupViaDoT(actx, bootstrap, host, entry);
    cancel();
  } else if (protocol == "doh") {
    auto [actx, cancel] = Context::WithTimeout(ctx, dohAttemptTimeout_, clock_);
    r = co_await lookupViaDoH(actx, bootstrap, host, entry);
    cancel();
  } else if (protocol == "plain") {
    auto [actx, cancel] = Context::WithTimeout(ctx, plainAttemptTimeout_, clock_);
    r = co_await lookupViaPlainDNS(actx, bootstrap, 53, host);
    cancel();
  } else {
    r = Fail(errors::Errorf("unknown control-plane DNS protocol %q", protocol));
  }
  const int64_t ms = Millis(clock_.Monotonic() - start);
  if (!logging) {
  } else if (!r) {
    Logf("attempt failed host=%s resolver=%s protocol=%s bootstrap=%s elapsed_ms=%d error=%v",
         rhost, entry.Name, protocol, b, ms, r.error());
  } else {
    Logf("attempt ok host=%s resolver=%s protocol=%s bootstrap=%s addrs=%s elapsed_ms=%d", rhost,
         entry.Name, protocol, b, redactedAddrs(r->addrs), ms);
  }
  co_return r;
}

asio::awaitable<void> Resolver::raceWorker(std::shared_ptr<raceState> race, Context ctx,
                                           resolverTask task, resolverProtocol protocol,
                                           std::string host) {
  const ControlPlaneResolver& entry = resolvers_[task.index];
  resolverLookupResult out{.resolverIndex = task.index, .protocol = protocol};
  std::vector<Error> errs;
  for (const address& b : task.bootstraps) {
    if (Error e = ctx.Err()) {
      out.answer = Fail(e);
      race->results[task.index] = std::move(out);
      co_return;
    }
    Result<dnsLookupResult> r =
        co_await lookupResolverBootstrap(ctx, host, task.index, protocol, b);
    if (r && !r->addrs.empty()) {
      out.answer = std::move(r);
      out.bootstrap = b;
      race->results[task.index] = std::move(out);
      co_return;
    }
    if (!r) {
      errs.push_back(
          errors::Errorf("%s/%s/%s: %w", entry.Name, protocol, b.to_string(), r.error()));
    }
  }
  if (errs.empty()) {
    out.answer = Fail(errors::Errorf("%s/%s: no resolver endpoints", entry.Name, protocol));
  } else {
    out.answer = Fail(errors::Join(std::move(errs)));
  }
  race->results[task.index] = std::move(out);
}

asio::awaitable<Resolver::tierOutcome> Resolver::lookupGlobalResolverProtocol(
    const Context& ctx, const std::string& host, resolverProtocol protocol) {
  const std::string label = protocol == "plain" ? "global-plain" : protocol;
  std::vector<resolverTask> tasks;
  for (size_t i = 0; i < resolvers_.size(); ++i) {
    std::vector<address> b = usableBootstraps(resolvers_[i]);
    if (!b.empty()) tasks.push_back({i, std::move(b)});
  }
  if (tasks.empty()) {
    co_return tierOutcome{std::nullopt, errors::Errorf("%s: no resolver endpoints", label)};
  }

  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<raceState>(resolvers_.size());
  TaskGroup racers(ctx);
  std::vector<size_t> resolverOf;  // by racer
  for (const resolverTask& t : tasks) {
    racers.Spawn(ex, raceWorker(race, racers.context(), t, protocol, host));
    resolverOf.push_back(t.index);
  }

  std::vector<Error> errs;
  std::optional<resolverLookupResult> winner;
  Error ended;
  for (size_t received = 0; received < tasks.size(); ++received) {
    if (Error e = ctx.Err()) {
      ended = e;
      break;
    }
    Result<TaskGroup::Ended> racer = co_await racers.Next(ctx);
    if (!racer) {
      ended = racer.error();
      break;
    }
    if (racer->err) {  // it threw before it could report
      errs.push_back(racer->err);
      continue;
    }
    std::optional<resolverLookupResult>& got = race->results[resolverOf[racer->index]];
    if (got->answer && !got->answer->addrs.empty()) {
      winner = std::move(*got);
      break;
    }
    if (!got->answer) errs.push_back(got->answer.error());
  }
  // The others stop at their next check or when their attempt is cancelled; waiting for them
  // keeps every attempt inside the lookup that started it.
  racers.Cancel();
  (void)co_await racers.Wait();
  if (ended) co_return tierOutcome{std::nullopt, ended};
  if (winner) {
    storeHealthCache(winner->resolverIndex, winner->protocol, winner->bootstrap);
    recordGlobalSuccess(winner->resolverIndex, winner->protocol, winner->bootstrap, false);
    co_return tierOutcome{std::move(*winner->answer), Error()};
  }
  if (errs.empty()) {
    co_return tierOutcome{std::nullopt, errors::Errorf("%s: no resolver endpoints", label)};
  }
  co_return tierOutcome{std::nullopt,
                        errors::Errorf("%s: %w", label, errors::Join(std::move(errs)))};
}

// ---- user-local and system-detected tiers ----

asio::awaitable<Resolver::tierOutcome> Resolver::lookupLocalPlain(const Context& ctx,
                                                                  const std::string& host,
                                                                  bool system) {
  const std::string label = system ? "system-detected" : "user-local";
  std::vector<AddrPort> servers;
  std::string source;
  if (system) {
    std::lock_guard lk(mu_);
    servers = systemDNSEndpoints_;
    source = systemDNSSource_;
  } else {
    servers = currentUserDNSEndpoints();
  }
  if (servers.empty()) co_return tierOutcome{};

  const bool logging = Logging();
  const std::string rhost = logging ? sensitive::RedactHost(host) : std::string();
  const std::string src = system ? " source=" + source : std::string();
  std::vector<Error> errs;
  bool any = false;
  for (const AddrPort& s : servers) {
    if (!usable(s.Addr)) continue;
    any = true;
    const std::string server = s.String();
    if (logging) {
      Logf("attempt start host=%s resolver=%s protocol=%s bootstrap=%s%s", rhost, label, "plain",
           server, src);
    }
    const MonoTime start = clock_.Monotonic();
    auto [actx, cancel] = Context::WithTimeout(ctx, plainAttemptTimeout_, clock_);
    Result<dnsLookupResult> r = co_await lookupViaPlainDNS(actx, s.Addr, s.Port, host);
    cancel();
    const int64_t ms = Millis(clock_.Monotonic() - start);
    if (r && !r->addrs.empty()) {
      if (logging) {
        Logf("attempt ok host=%s resolver=%s protocol=%s bootstrap=%s%s addrs=%s elapsed_ms=%d",
             rhost, label, "plain", server, src, redactedAddrs(r->addrs), ms);
      }
      recordLocalSuccess(s, system, source);
      co_return tierOutcome{std::move(*r), Error()};
    }
    if (r) continue;
    if (logging) {
      Logf("attempt failed host=%s resolver=%s protocol=%s bootstrap=%s%s elapsed_ms=%d error=%v",
           rhost, label, "plain", server, src, ms, r.error());
    }
    errs.push_back(errors::Errorf("%s/%s/%s: %w", label, "plain", server, r.error()));
  }
  if (!any || errs.empty()) {
    co_return tierOutcome{std::nullopt,
                          errors::Errorf("%s/%s: no resolver endpoints", label, "plain")};
  }
  co_return tierOutcome{std::nullopt,
                        errors::Errorf("%s/%s: %w", label, "plain", errors::Join(std::move(errs)))};
}

// ---- status ----

void Resolver::recordGlobalSuccess(size_t index, const resolverProtocol& protocol,
                                   const address& bootstrap, bool health_hit) {
  if (index >= resolvers_.size()) return;
  apiutil::HostResolverStatus st;
  st.LastTier = GlobalTier(protocol);
  st.LastResolver = resolvers_[index].Name;
  st.LastProtocol = protocol;
  st.LastBootstrap = bootstrap.to_string();
  st.HealthCacheHit = health_hit;
  st.LastLookupAt = clock_.Now();
  std::lock_guard lk(mu_);
  status_ = std::move(st);
}

void Resolver::recordLocalSuccess(const AddrPort& server, bool system, const std::string& source) {
  apiutil::HostResolverStatus st;
  st.LastTier = system ? "system-detected" : "user-local";
  st.LastResolver = st.LastTier;
  st.LastProtocol = "plain";
  st.LastBootstrap = server.String();
  if (system) st.SystemDetectedSource = unicode::TrimSpace(source);
  st.LastLookupAt = clock_.Now();
  std::lock_guard lk(mu_);
  status_ = std::move(st);
  // A network whose own servers answer while the public ones do not is likely to keep doing so.
  if (system) encryptedTierFailedUntil_ = AddSat(clock_.Monotonic(), kEncryptedFailureWindow);
}

void Resolver::recordLookupFailure(const Error& err) {
  if (!err) return;
  apiutil::HostResolverStatus st;
  st.LastError = err.Message();
  st.LastLookupAt = clock_.Now();
  std::lock_guard lk(mu_);
  status_ = std::move(st);
}

apiutil::HostResolverStatus Resolver::GetHostResolverStatus() {
  std::lock_guard lk(mu_);
  return status_;
}

void Resolver::OnNetworkChange() {
  std::vector<AddrPort> servers;
  std::string source;
  if (systemDNSProvider_) {
    SystemDNSProviderResult got = systemDNSProvider_();
    servers = normalizeEndpoints(got.Endpoints);
    if (!servers.empty()) source = unicode::TrimSpace(got.Source);
  }
  std::lock_guard lk(mu_);
  if (systemDNSProvider_) {
    systemDNSEndpoints_ = std::move(servers);
    systemDNSSource_ = std::move(source);
  }
  healthCache_ = healthEntry{};
  answerCache_.clear();
  encryptedTierFailedUntil_ = MonoTime{};
}

// ---- the lookup ----

std::optional<std::vector<address>> Resolver::answerWithoutAsking(const std::string& host,
                                                                  MonoTime start, bool logging) {
  const std::string rhost = logging ? sensitive::RedactHost(host) : std::string();
  auto elapsed = [&] { return Millis(clock_.Monotonic() - start); };
  boost::system::error_code ec;
  const address literal = asio::ip::make_address(host, ec);
  if (!ec) {
    if (logging) {
      Logf("lookup literal host=%s addr=%s elapsed_ms=%d", rhost,
           sensitive::RedactHost(literal.to_string()), elapsed());
    }
    return std::vector<address>{literal};
  }
  if (std::optional<std::vector<address>> hit = lookupAnswerCache(host)) {
    std::vector<address> addrs = filterUsable(*hit);
    if (!addrs.empty()) {
      if (logging) {
        Logf("lookup answer-cache hit host=%s addrs=%s elapsed_ms=%d", rhost, redactedAddrs(addrs),
             elapsed());
      }
      return addrs;
    }
  }
  return std::nullopt;
}

asio::awaitable<Result<std::vector<address>>> Resolver::LookupIPAddr(Context ctx,
                                                                     std::string host_in) {
  // Race workers and attempts run on this object; it stays alive until the lookup ends.
  std::shared_ptr<Resolver> self = shared_from_this();
  const std::string host = normalizeHost(host_in);
  if (host.empty()) co_return Fail(errors::New("empty control-plane DNS host"));
  const MonoTime start = clock_.Monotonic();
  const bool logging = Logging();
  const std::string rhost = logging ? sensitive::RedactHost(host) : std::string();
  auto elapsed = [&] { return Millis(clock_.Monotonic() - start); };
  if (logging) Logf("lookup start host=%s", rhost);

  if (std::optional<std::vector<address>> known = answerWithoutAsking(host, start, logging)) {
    co_return std::move(*known);
  }

  auto [lctx, cancel_lookup] = Context::WithTimeout(ctx, timeout_, clock_);
  // Every way out ends the lookup's limits: a context left to its deadline keeps its timer and
  // its place in the parent until then.
  CancelOnExit end_lookup{cancel_lookup};
  const bool plain_first = plainFallbackPreferred();
  std::vector<Error> errs;
  std::optional<std::vector<address>> answer;
  // Takes a tier's outcome: true when it answered and ends the lookup.
  auto take = [&](tierOutcome& o, std::string_view tier) {
    if (o.answer) {
      storeAnswerCache(host, o.answer->addrs, o.answer->ttl);
      if (logging) {
        Logf("lookup success host=%s tier=%s addrs=%s elapsed_ms=%d", rhost, tier,
             redactedAddrs(o.answer->addrs), elapsed());
      }
      answer = std::move(o.answer->addrs);
      return true;
    }
    if (o.err) errs.push_back(o.err);
    return false;
  };
  static constexpr std::string_view kPlainTiers[] = {"global-plain", "user-local",
                                                     "system-detected"};
  bool tried[3] = {false, false, false};
  // Each plain tier runs at most once, always under the whole lookup's context.
  auto runPlain = [&](int i) -> asio::awaitable<bool> {
    tried[i] = true;
    tierOutcome o;
    if (i == 0) {
      o = co_await lookupGlobalResolverProtocol(lctx, host, "plain");
    } else {
      o = co_await lookupLocalPlain(lctx, host, i == 2);
    }
    co_return take(o, kPlainTiers[i]);
  };

  if (plain_first) {
    for (int i = 0; i < 3; ++i) {
      if (co_await runPlain(i)) co_return std::move(*answer);
    }
    clearEncryptedTierFailure();
  }

  {
    auto [ectx, cancel_encrypted] =
        contextWithDeadlineReserve(lctx, plainFallbackReserve(), clock_);
    CancelOnExit end_encrypted{cancel_encrypted};
    tierOutcome health = co_await lookupViaHealthCache(ectx, host);
    if (take(health, "health-cache")) co_return std::move(*answer);
    tierOutcome dot = co_await lookupGlobalResolverProtocol(ectx, host, "dot");
    if (take(dot, "global-dot")) co_return std::move(*answer);
    tierOutcome doh = co_await lookupGlobalResolverProtocol(ectx, host, "doh");
    if (take(doh, "global-doh")) co_return std::move(*answer);
  }
  {
    std::lock_guard lk(mu_);
    encryptedTierFailedUntil_ = AddSat(clock_.Monotonic(), kEncryptedFailureWindow);
  }
  for (int i = 0; i < 3; ++i) {
    if (tried[i]) continue;
    if (co_await runPlain(i)) co_return std::move(*answer);
  }

  const std::string redacted = sensitive::RedactHost(host);
  Error err = errs.empty() ? errors::Errorf("%w %s failed: no resolver endpoints",
                                            ErrControlPlaneDNSLookup, redacted)
                           : errors::Errorf("%w %s failed: %w", ErrControlPlaneDNSLookup, redacted,
                                            errors::Join(std::move(errs)));
  recordLookupFailure(err);
  if (logging) Logf("lookup failed host=%s elapsed_ms=%d error=%v", redacted, elapsed(), err);
  co_return Fail(err);
}

}  // namespace velto::controldns
