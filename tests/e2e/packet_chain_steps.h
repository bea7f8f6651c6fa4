// What the chains of the VPN layout (WireGuard mode, VPN mode) do alike: commands in the client
// or the internet namespace that must succeed, the client's network compared with its copy from
// before the connect, a line awaited in the daemon's log, and the command line's connect,
// disconnect, node list and daemon stop as a user types them.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "daemon_harness.h"
#include "proxy_chain.h"
#include "support/ipstate.h"
#include "support/netns.h"

namespace velto::e2e::packet_chain {

// The client namespace's /etc/resolv.conf before a connect: the LAN's resolver, which the
// daemon replaces while connected and must give back byte for byte.
inline constexpr const char* kLANResolvConf =
    "# the LAN's resolver\nnameserver 10.60.1.1\nsearch lan.example\n";

// The replies ping's summary line counts ("4 packets transmitted, 4 received, ..."), or -1. With
// a deadline (-w) ping stops once its count is answered, but a reply slower than the interval
// lets it send one more probe first, whose reply can come in the same turn: "4 received" then
// answers a count of 3 as well.
inline int PingReplies(const std::string& out) {
  const size_t at = out.find(" received");
  if (at == std::string::npos) return -1;
  size_t start = at;
  while (start > 0 && out[start - 1] >= '0' && out[start - 1] <= '9') --start;
  if (start == at) return -1;
  return std::stoi(out.substr(start, at - start));
}

// argv in the client namespace (with its mount namespace), which must exit 0.
inline Error Client(DaemonHarness& h, const std::vector<std::string>& argv,
                    std::string* out = nullptr) {
  RunOutcome got = h.InNamespace(argv);
  if (out != nullptr) *out = got.out;
  if (got.code != 0) {
    return Error::New(argv[0] + " exited " + std::to_string(got.code) + ": " + got.err + got.out);
  }
  return {};
}

// argv in the internet namespace, which must exit 0.
inline Error Internet(DaemonHarness& h, const std::vector<std::string>& argv,
                      std::string* out = nullptr) {
  Result<std::string> got = velto::testing::OutputIn(h.internet(), argv);
  if (!got) return got.error();
  if (out != nullptr) *out = *got;
  return {};
}

// The client's `ip -j` state and resolv.conf equal their copies from before the connect. A
// disconnect may answer before the runtime's teardown has ended: both are waited for.
// at_once: read once, right away (what a command that has answered must already have left).
inline Error AsBefore(DaemonHarness& h, const velto::testing::ipstate::Observation& before,
                      const std::string& resolv_before, bool at_once = false) {
  std::string diff;
  if (at_once) {
    Result<velto::testing::ipstate::Observation> now = velto::testing::ipstate::Observe(h.ns());
    diff = now ? velto::testing::ipstate::Diff(before, *now) : now.error().Message();
    if (diff.empty() && velto::testing::ReadFile(h.resolvConf()) != resolv_before)
      diff = "resolv.conf differs:\n" + velto::testing::ReadFile(h.resolvConf());
    if (!diff.empty()) return Error::New("ip -j state or resolv.conf differs at once:\n" + diff);
    return {};
  }
  bool same = velto::testing::Eventually(
      [&] {
        Result<velto::testing::ipstate::Observation> now = velto::testing::ipstate::Observe(h.ns());
        diff = now ? velto::testing::ipstate::Diff(before, *now) : now.error().Message();
        if (diff.empty() && velto::testing::ReadFile(h.resolvConf()) != resolv_before)
          diff = "resolv.conf differs:\n" + velto::testing::ReadFile(h.resolvConf());
        return diff.empty();
      },
      std::chrono::seconds(30));
  if (!same) return Error::New("ip -j state or resolv.conf differs:\n" + diff);
  return {};
}

// Waits for the daemon's log file to hold `line`.
inline Error Logged(DaemonHarness& h, const std::string& line) {
  if (velto::testing::Eventually([&] { return h.DaemonLogFile().find(line) != std::string::npos; },
                                 std::chrono::seconds(30)))
    return {};
  return Error::New("the log never showed \"" + line + "\"");
}

// `velto node list` until it lists the node.
inline Error NodeListed(chain_detail::ChainSteps& steps, const std::string& node) {
  std::string list;
  bool seen = velto::testing::Eventually(
      [&] {
        return !steps.Velto({"node", "list"}, &list) &&
               list.find("[" + node + "]") != std::string::npos;
      },
      std::chrono::seconds(60));
  return seen ? Error() : Error::New("the node list never held node " + node);
}

// `velto connect --node <node>`, which must print its action line.
inline Error Connect(chain_detail::ChainSteps& steps, const std::string& node) {
  std::string out;
  if (Error err = steps.Velto({"connect", "--node", node}, &out)) return err;
  steps.Say(out);
  if (out.find("connected via") == std::string::npos) return Error::New("no action line");
  return {};
}

// `velto disconnect`, which must say so.
inline Error Disconnect(chain_detail::ChainSteps& steps) {
  std::string out;
  if (Error err = steps.Velto({"disconnect"}, &out)) return err;
  if (!out.starts_with("disconnected\n")) return Error::New("velto disconnect printed " + out);
  return {};
}

// The daemon stopped by SIGTERM, which must exit 0.
inline Error StopDaemon(DaemonHarness& h) {
  const int code = h.StopDaemon();
  if (code != 0) return Error::New("velto daemon exited " + std::to_string(code));
  return {};
}

}  // namespace velto::e2e::packet_chain
