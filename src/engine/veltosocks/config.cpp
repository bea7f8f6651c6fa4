#include "engine/veltosocks/config.h"

#include <atomic>

#include "base/format.h"
#include "base/unicode.h"
#include "cipher/aead.h"

namespace velto::veltosocks {

namespace {

using std::chrono::seconds;

std::atomic<uint32_t> lastRuntimeAuthTime{0};
const ContextKey runtimeAuthTimeKey{"veltosocks runtime auth time"};

void DefaultIfNotPositive(Duration& d, Duration def) {
  if (d <= Duration::zero()) d = def;
}

}  // namespace

std::vector<std::string> ServerCandidateList(const std::string& server,
                                             const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  auto add = [&](std::string_view s) {
    std::string t(unicode::TrimSpace(s));
    if (t.empty()) return;
    for (const std::string& have : out) {
      if (have == t) return;
    }
    out.push_back(std::move(t));
  };
  add(server);
  for (const std::string& c : candidates) add(c);
  return out;
}

Result<EndpointConfig> NormalizeEndpointConfig(EndpointConfig cfg) {
  if (cfg.SSVersion != 35 && cfg.SSVersion != 36) {
    return Fail(
        errors::Errorf("veltosocks client requires ss_version=35 or 36, got %d", cfg.SSVersion));
  }
  std::vector<std::string> list = ServerCandidateList(cfg.Server, cfg.ServerCandidates);
  if (list.empty()) return Fail(Error::New("server is required"));
  if (cfg.ServerPort < 1 || cfg.ServerPort > 65535) {
    return Fail(errors::Errorf("server_port out of range: %d", cfg.ServerPort));
  }
  if (cfg.SSVersion == 36) {
    cfg.Method = std::string(cipher::kDefaultMethod);
    if (cfg.AuthUID == 0 || cfg.AuthKey.size() != 24) return Fail(ErrV36Auth);
    if (cfg.V36RecvBudget == 0) cfg.V36RecvBudget = 2048;
    if (cfg.V36RecvBudget < 113) {
      return Fail(Error::New("v36 receive budget cannot fit handshake/control messages"));
    }
  }
  Result<std::string> method = cipher::NormalizeAEADMethod(cfg.Method);
  if (!method) return Fail(method.error());
  cfg.Method = std::move(*method);
  if (cfg.ServerPublicKey.size() != 32) {
    return Fail(errors::Errorf("public_key must be %d bytes", 32));
  }
  cfg.ServerPublicKeyText = std::string(unicode::TrimSpace(cfg.ServerPublicKeyText));
  if (cfg.SSVersion == 35) {
    if (cfg.ServerPublicKeyText.empty()) return Fail(Error::New("public_key text is required"));
    if (cfg.UDPSessionKey.empty()) return Fail(Error::New("udp session key is required"));
  }
  DefaultIfNotPositive(cfg.UDPTimeout, seconds(60));
  if (!cfg.UDPProbeTarget.Host.empty()) {
    Result<std::vector<uint8_t>> packed = protocol::PackTargetAddr(cfg.UDPProbeTarget);
    if (!packed) return Fail(errors::Errorf("udp probe target: %w", packed.error()));
  }
  DefaultIfNotPositive(cfg.TCPConnectTimeout, seconds(10));
  DefaultIfNotPositive(cfg.TCPStreamInactiveTimeout, seconds(900));
  DefaultIfNotPositive(cfg.TCPWaitACKTimeout, seconds(30));
  if (cfg.TCPReusePoolSize < -1) {
    return Fail(errors::Errorf(
        "tcp_reuse_pool_size must be >= -1 (-1 disables reuse, 0 is unbounded), got %d",
        cfg.TCPReusePoolSize));
  }
  auto [mode, ok] = socketopt::NormalizeTCPFastOpenMode(cfg.TCPFastOpenMode);
  if (!ok) {
    return Fail(
        errors::Errorf("tcp_fast_open must be auto, on, or off, got %q", cfg.TCPFastOpenMode));
  }
  cfg.TCPFastOpenMode = mode;
  if (cfg.TCPReuseClientKeepaliveCap < 0) {
    return Fail(errors::Errorf("tcp_reuse_client_keepalive_cap must be >= 0, got %d",
                               cfg.TCPReuseClientKeepaliveCap));
  }
  if (cfg.TCPReuseClientKeepaliveJitter < Duration::zero()) {
    return Fail(Error::New("tcp_reuse_client_keepalive_jitter must be >= 0"));
  }
  if (cfg.TCPReusePoolSize != -1) {
    DefaultIfNotPositive(cfg.TCPReuseIdleTimeout, seconds(240));
    if (cfg.TCPReuseClientKeepaliveCap > 0) {
      DefaultIfNotPositive(cfg.TCPReuseClientKeepaliveIntervalMin, seconds(120));
      DefaultIfNotPositive(cfg.TCPReuseClientPongTimeout, seconds(30));
    }
  }
  cfg.Server = list.front();
  cfg.ServerCandidates = std::move(list);
  return cfg;
}

uint32_t newRuntimeAuthTime(Clock& clock) {
  uint32_t now = static_cast<uint32_t>(clock.Now().Unix());
  uint32_t last = lastRuntimeAuthTime.load();
  for (;;) {
    if (last >= now) return last;
    if (lastRuntimeAuthTime.compare_exchange_weak(last, now)) return now;
  }
}

Context WithRuntimeAuthTime(const Context& ctx, Clock& clock) {
  return Context::WithValue(ctx, runtimeAuthTimeKey, newRuntimeAuthTime(clock));
}

EndpointConfig BindRuntimeAuthTime(const Context& ctx, EndpointConfig cfg) {
  cfg.authTime = 0;
  if (const std::any* v = ctx.Value(runtimeAuthTimeKey)) {
    if (const uint32_t* t = std::any_cast<uint32_t>(v)) cfg.authTime = *t;
  }
  return cfg;
}

}  // namespace velto::veltosocks
