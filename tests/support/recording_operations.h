// The one recording double of the control service's operations that later families fill in
// (header-only: only tests that link the control service include it). It notes every call with
// its arguments, the caller included, and answers as scripted: the zero record, or the error
// set for that operation.
//
//   RecordingOperations ops;
//   opts.operations = &ops;                          // the server calls the double
//   ops.Script("ConnectNode", errors::Errorf("%w: busy", ErrInvalidInput));
//   ... POST /v1/connect {"node":"x"} ...
//   EXPECT_EQ(ops.Calls(), std::vector<std::string>{R"(ConnectNode node="x")"});
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/sentinels.h"
#include "control/service/operations.h"

namespace velto::testing {

// Each operation formats its arguments as text and hands them, with its own name, to Answer, which
// appends one entry to the log and then picks the reply from the table of scripted errors. Nothing
// else is kept between calls: after a successful SetKillSwitch(true), KillSwitchStatus still
// answers the zero record. A test scripts errors before the request that should meet them, and
// reads the log once the request has been answered. One mutex covers the log and the table, so the
// test's thread may use Script, Calls and Clear while a server calls operations from another.
class RecordingOperations : public control::controlOperations {
 public:
  // Calls in arrival order, each "Name key=value ...": texts quoted with %q, flags as
  // true/false, lists as [a b], the caller as caller=<SID>/<service|user>.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    // Returns a copy, made before the lock is released, so later calls do not change what the test
    // compares.
    return calls_;
  }
  // Empties the log only; scripted errors stay in force.
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // The error the named operation answers from now on; an empty error: success again.
  void Script(const std::string& name, Error err) {
    std::lock_guard lock(mu_);
    if (err) {
      errors_[name] = std::move(err);
    } else {
      errors_.erase(name);
    }
  }

  // The helpers from here to C fix the spelling of arguments, which tests compare as whole
  // strings: a change here changes the expected text in those tests.
  static std::string Q(std::string_view s) { return Sprintf("%q", std::string(s)); }
  static std::string B(bool b) { return b ? "true" : "false"; }
  // Elements are quoted one by one, so an element with a space in it stays distinct from two
  // elements: {"a", "b c"} gives ["a" "b c"]. An empty list gives [].
  static std::string L(const std::vector<std::string>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + Q(v[i]);
    return out + "]";
  }
  // The SID is written without quotes; an empty one on the user's pipe gives caller=/user.
  static std::string C(const control::controlCaller& c) {
    return "caller=" + c.SID + "/" + (c.IsServicePipe ? "service" : "user");
  }

  using DS = state::DaemonStatus;
  template <typename T>
  using awaitable = boost::asio::awaitable<T>;
  // An asio awaitable starts suspended, so the coroutine operations log their entry when they are
  // awaited, not when they are called. Their parameters are taken by value because the body reads
  // them only then, when a caller's temporaries may be gone. The context is unnamed and unused: a
  // cancelled one changes neither the entry nor the answer.
  awaitable<Result<DS>> ConnectDefault(Context) override {
    co_return Answer<DS>("ConnectDefault", "");
  }
  awaitable<Result<DS>> ConnectConfig(Context, std::string path, std::string type) override {
    co_return Answer<DS>("ConnectConfig", "path=" + Q(path) + " type=" + Q(type));
  }
  awaitable<Result<DS>> connectProfile(Context, std::string profile, bool by_id) override {
    co_return Answer<DS>("connectProfile", "profile=" + Q(profile) + " by_id=" + B(by_id));
  }
  awaitable<Result<DS>> ConnectNode(Context, std::string node) override {
    co_return Answer<DS>("ConnectNode", "node=" + Q(node));
  }
  awaitable<Result<DS>> ConnectSmart(Context, std::string selector) override {
    co_return Answer<DS>("ConnectSmart", "selector=" + Q(selector));
  }
  awaitable<Result<DS>> ConnectGroup(Context, std::string group) override {
    co_return Answer<DS>("ConnectGroup", "group=" + Q(group));
  }
  awaitable<Result<DS>> Disconnect() override { co_return Answer<DS>("Disconnect", ""); }

  // Transport and policy are logged by their str() text and the two split profiles as JSON, so the
  // expected entry must hold the exact output of json::Marshal.
  awaitable<Result<state::ModeState>> SetModeContext(Context, state::ModeState m) override {
    co_return Answer<state::ModeState>(
        "SetModeContext", "transport=" + Q(m.Transport.str()) + " policy=" + Q(m.Policy.str()) +
                              " region=" + Q(m.Region) + " split=" + json::Marshal(m.SplitProfile) +
                              " proxy_split=" + json::Marshal(m.ProxySplitProfile));
  }
  awaitable<Result<state::ModeState>> SetLocalNetworkPreference(std::string value) override {
    co_return Answer<state::ModeState>("SetLocalNetworkPreference", "value=" + Q(value));
  }
  awaitable<Result<state::ModeState>> SetProxyLANPreference(bool on) override {
    co_return Answer<state::ModeState>("SetProxyLANPreference", "on=" + B(on));
  }
  // The entry holds the listeners alone, as JSON; the caller is not part of it.
  awaitable<Result<state::ProxyListenResult>> SetProxyListenersContext(
      Context, std::vector<state::Listener> listeners, control::controlCaller) override {
    co_return Answer<state::ProxyListenResult>("SetProxyListenersContext",
                                               "listeners=" + json::Marshal(listeners));
  }
  Result<state::ModeState> SetSystemProxyPreferenceForCaller(
      const Context&, std::string value, const control::controlCaller& caller) override {
    return Answer<state::ModeState>("SetSystemProxyPreferenceForCaller",
                                    "value=" + Q(value) + " " + C(caller));
  }
  Result<control::api::SystemProxyDesiredResponse> SystemProxyDesired() override {
    return Answer<control::api::SystemProxyDesiredResponse>("SystemProxyDesired", "");
  }
  velto::Status ReportSystemProxyAgentStatus(const control::controlCaller& caller,
                                             state::SystemProxyAgentStatus report) override {
    // Answer yields a Result<T>, but this operation returns a bare Status. The int is a
    // placeholder that is dropped; only the error is passed on. Of the report, just State is
    // logged.
    Result<int> r =
        Answer<int>("ReportSystemProxyAgentStatus", "state=" + Q(report.State) + " " + C(caller));
    if (!r) return Fail(r.error());
    return {};
  }
  Result<state::ProxyRepairResult> RepairProxyForCallerWithOptions(
      const Context&, bool force, const control::controlCaller& caller) override {
    return Answer<state::ProxyRepairResult>("RepairProxyForCallerWithOptions",
                                            "force=" + B(force) + " " + C(caller));
  }

  using KS = state::KillSwitchStatus;
  Result<KS> KillSwitchStatus(const Context&) override {
    return Answer<KS>("KillSwitchStatus", "");
  }
  boost::asio::awaitable<Result<KS>> SetKillSwitch(Context, bool enabled) override {
    co_return Answer<KS>("SetKillSwitch", "enabled=" + B(enabled));
  }
  awaitable<Result<KS>> SetKillSwitchMode(Context, std::string mode) override {
    co_return Answer<KS>("SetKillSwitchMode", "mode=" + Q(mode));
  }
  awaitable<Result<KS>> SetKillSwitchAllowLAN(Context, bool enabled) override {
    co_return Answer<KS>("SetKillSwitchAllowLAN", "enabled=" + B(enabled));
  }
  awaitable<Result<KS>> RepairKillSwitch(Context) override {
    co_return Answer<KS>("RepairKillSwitch", "");
  }

  using Rules = control::api::SplitRuleMutationResult;
  using DNS = control::api::SplitDNSMutationResult;
  Result<control::api::SplitRulesListResult> ListSplitRules(std::string kind) override {
    return Answer<control::api::SplitRulesListResult>("ListSplitRules", "kind=" + Q(kind));
  }
  Result<Rules> AddSplitRule(const Context&, std::string kind, std::string pattern) override {
    return Answer<Rules>("AddSplitRule", "kind=" + Q(kind) + " pattern=" + Q(pattern));
  }
  Result<Rules> RemoveSplitRule(const Context&, std::string pattern) override {
    return Answer<Rules>("RemoveSplitRule", "pattern=" + Q(pattern));
  }
  // The whole content goes into the entry, not a size or a digest, so a test can check that the
  // text arrived unchanged.
  Result<Rules> ImportSplitRules(const Context&, std::string kind, std::string content) override {
    return Answer<Rules>("ImportSplitRules", "kind=" + Q(kind) + " content=" + Q(content));
  }
  Result<control::api::SplitRulesReloadResult> ReloadSplitRules(const Context&) override {
    return Answer<control::api::SplitRulesReloadResult>("ReloadSplitRules", "");
  }
  Result<control::api::SplitReloadResult> ReloadSplit(const Context&) override {
    return Answer<control::api::SplitReloadResult>("ReloadSplit", "");
  }
  Result<control::api::SplitDNSStatusResult> SplitDNSStatus() override {
    return Answer<control::api::SplitDNSStatusResult>("SplitDNSStatus", "");
  }
  Result<DNS> SetSplitDNSLocal(const Context&, std::vector<std::string> servers) override {
    return Answer<DNS>("SetSplitDNSLocal", "servers=" + L(servers));
  }
  Result<DNS> ClearSplitDNSLocal(const Context&) override {
    return Answer<DNS>("ClearSplitDNSLocal", "");
  }
  Result<DNS> SetSplitDNSPolicy(const Context&, std::string policy) override {
    return Answer<DNS>("SetSplitDNSPolicy", "policy=" + Q(policy));
  }
  Result<DNS> SetSplitDNSFakeIP(const Context&, bool enabled) override {
    return Answer<DNS>("SetSplitDNSFakeIP", "enabled=" + B(enabled));
  }
  Result<DNS> ResetSplitDNS(const Context&) override { return Answer<DNS>("ResetSplitDNS", ""); }

  Result<state::DiagnosticLogConfig> DiagnosticsLogSnapshot() override {
    return Answer<state::DiagnosticLogConfig>("DiagnosticsLogSnapshot", "");
  }
  // For example level="debug" categories=["dns"] ttl=60 reset=false; the ttl is logged as the
  // plain number received.
  Result<state::DiagnosticLogConfig> ConfigureDiagnosticsLog(std::string level,
                                                             std::vector<std::string> categories,
                                                             int64_t ttl, bool reset) override {
    return Answer<state::DiagnosticLogConfig>(
        "ConfigureDiagnosticsLog", "level=" + Q(level) + " categories=" + L(categories) +
                                       " ttl=" + std::to_string(ttl) + " reset=" + B(reset));
  }
  Result<state::RuntimeMetricsStatus> RuntimeMetrics() override {
    return Answer<state::RuntimeMetricsStatus>("RuntimeMetrics", "");
  }
  Result<state::HeapProfileResult> WriteHeapProfile(bool gc) override {
    return Answer<state::HeapProfileResult>("WriteHeapProfile", "gc=" + B(gc));
  }
  awaitable<Result<state::UpdateStatus>> CheckUpdate(Context) override {
    co_return Answer<state::UpdateStatus>("CheckUpdate", "");
  }
  awaitable<Result<state::UpdateStatus>> CheckGUIUpdate(Context, std::string version) override {
    co_return Answer<state::UpdateStatus>("CheckGUIUpdate", "version=" + Q(version));
  }

 private:
  // T must be default-constructible, as success is T{}. The lock spans the append and the lookup,
  // so a concurrent Script takes effect wholly before or after a call.
  template <typename T>
  Result<T> Answer(const std::string& name, const std::string& args) {
    std::lock_guard lock(mu_);
    // Logged before the error is looked up, so a call that is scripted to fail is recorded too.
    // Without arguments the entry is the bare name with no trailing space: "Disconnect", but
    // "SetKillSwitch enabled=true".
    calls_.push_back(args.empty() ? name : name + " " + args);
    // The stored error is left in the table for the next call; find, unlike operator[], adds no
    // empty entry for an operation that was not scripted.
    if (auto it = errors_.find(name); it != errors_.end()) return Fail(it->second);
    return T{};
  }

  // Guards calls_ and errors_. It is not recursive, so code that holds it must not call Calls,
  // Clear, Script or Answer.
  std::mutex mu_;
  std::vector<std::string> calls_;
  // Keyed by operation name; a missing key means success, which is why Script erases instead of
  // storing an empty error.
  std::map<std::string, Error> errors_;
};

}  // namespace velto::testing
