// The UDP side of the tunnel client: which server candidate carries UDP (kept apart from the
// preferred TCP candidate), how that choice moves on socket evidence and on confirmations from
// outside the socket path, the error records of the UDP path, and the UDP candidate probe.
//
// The choice: one preferred candidate; a hard socket error on it puts the next candidate on
// trial, and the first reply on the trial candidate makes it preferred. A DNS answer, a failure
// probe or a TCP switch probe may move the choice directly. Every move and every reset raises the
// revision, so events about an older choice are ignored.
//
// Threads: every operation of udpUpstreamState takes its lock for its whole run. Lock order: the
// client's TCP lock, then the probe's lock, then the UDP state's lock, then the v36 client's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cipher/udp_codec.h"
#include "protocol/protocol.h"
#include "stream/failover_stats.h"

namespace velto::veltosocks {

inline const Error ErrUDPEntryRetired = Error::Sentinel("udp entry retired by probe");

// The choice a UDP session or probe was made under.
struct udpUpstreamPick {
  int candidate = 0;  // 0-based
  uint64_t revision = 0;
  uint64_t networkGeneration = 0;
  friend bool operator==(const udpUpstreamPick&, const udpUpstreamPick&) = default;
};

class udpUpstreamState {
 public:
  // count candidates; with replies, one reply counter per candidate (probes need them).
  void init(int count, bool replies);

  // The trial candidate while a trial runs, else the preferred one.
  udpUpstreamPick pick();
  // The preferred candidate.
  udpUpstreamPick current();
  // A hard socket error under p; the candidate put on trial, if any.
  std::optional<int> fail(const udpUpstreamPick& p);
  enum class Reply { kNothing, kSwitched, kTrialEnded };
  Reply reply(const udpUpstreamPick& p);
  // A session of the trial candidate closed without a reply; true when that ended the trial.
  bool abandon(const udpUpstreamPick& p);
  bool confirm(int candidate, uint64_t revision);
  bool confirmAffinity(int candidate, const udpUpstreamPick& p);
  bool confirmProbe(int next, int old, uint64_t revision, uint64_t generation, uint64_t baseline);
  void received(const udpUpstreamPick& p);
  std::optional<uint64_t> probeBaseline(int candidate, uint64_t revision, uint64_t generation);
  // A probe-confirmed switch happened after p was taken, and p's candidate was left behind.
  bool retired(const udpUpstreamPick& p);
  void reset();
  // count, preferred counted from 1, failovers.
  stream::FailoverStats stats();
  // Runs fn with the current choice (preferred candidate, revision, network generation) while the
  // lock is held (the v36 part installs a new association under it).
  void withCurrentLocked(const std::function<void(const udpUpstreamPick& current)>& fn);

 private:
  bool confirmableLocked(int candidate, uint64_t revision) const;
  void commitLocked(int candidate);

  std::mutex mu_;
  int count_ = 0;
  int preferred_ = 0;
  int trial_ = 0;
  bool has_trial_ = false;
  uint64_t revision_ = 0;
  uint64_t failovers_ = 0;
  uint64_t network_generation_ = 0;
  uint64_t probed_ = 0;
  int probed_candidate_ = 0;
  std::vector<uint64_t> replies_;
};

// A fresh UDP opening that failed on every candidate it tried; unwraps to its cause.
struct upstreamUDPDialError {
  velto::Error cause;
  int attempted = 0;
  std::string Error() const;
};

// A failed send or receive of a UDP session. Unwraps to datagram::ErrSessionUnavailable and the
// cause when unavailable, else to the cause alone.
struct udpSessionError {
  std::string op;  // "write", "read", "handshake", ...
  velto::Error cause;
  bool unavailable = false;
  std::string Error() const;
};
velto::Error makeUDPSessionError(std::string op, velto::Error cause, bool unavailable);

// Refused, unreachable or reset: the candidate itself is at fault.
bool hardUDPSocketError(const Error& err);
// "closed", "retired", a socket error kind, or the system's text for a plain socket error.
std::string udpSocketErrorDetail(const Error& err);

// What the silence watch of one session reads: whether it has received anything or been closed,
// and its timer. Shared between the session and the timer's callback.
struct udpSilenceWatch {
  std::atomic<bool> replied{false};
  std::atomic<bool> closed{false};
  std::mutex mu;
  TimerHandle timer;  // under mu
  void Stop() {
    std::lock_guard l(mu);
    timer.Stop();
  }
};

// The UDP candidate probe of one client (present with a probe target and two candidates or more).
struct udpProbe {
  protocol::TargetAddr target;
  Duration timeout = std::chrono::seconds(5);
  bool tcpOnly = false;

  std::mutex mu;  // over the run state below
  CancelFunc cancel;
  bool running = false;  // cancel belongs to a run in progress
  uint64_t run = 0;
  bool stopped = false;
};

// One candidate's outcome in a probe run.
struct udpProbeReply {
  int candidate = 0;
  bool answered = false;
  Error err;  // what ended the attempt; none for an answer and for a legacy hard error
};

// A DNS query for the root name, type NS, class IN, with a random identifier (17 bytes).
std::vector<uint8_t> newUDPProbeQuery();
// A legacy probe answer: a sealed datagram whose plain text, after the source address, is a DNS
// response to the query (identifier and response bit).
bool udpProbeAnswered(const cipher::UDPPacketCodec& codec, std::span<const uint8_t> query,
                      std::span<const uint8_t> packet);
// A v36 probe answer: a DNS response with the query's identifier and opcode 0 that either asks
// nothing and carries an error code, or asks exactly the probe's question.
bool datagramProbeAnswered(std::span<const uint8_t> query, std::span<const uint8_t> payload);

}  // namespace velto::veltosocks
