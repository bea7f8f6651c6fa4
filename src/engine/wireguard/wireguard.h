// The WireGuard engine: a device over a TUN side and a UDP bind that the program supplies,
// configured and read through the cross-platform text protocol (IpcSet, IpcGet), brought up,
// re-bound after a network change, and closed.
//
// Threads: the device owns its threads and joins them in Close: one reader of the TUN side, one
// receiver per receive function of the bind, one handshake worker and a fixed pool of crypto
// workers that keeps each peer's packet order. Timers run on the injected clock and only post
// work to the handshake worker. All public methods are safe from any thread; none may be called
// from the TUN's or the bind's own callbacks.
//
// Secrets: IpcGet's text holds the private key; it never goes into an error or a log line, and
// IpcSet's errors name the key and the line, never the value.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace velto::wireguard {

// A UDP peer address.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;

  bool IsV6() const { return addr.ss_family == AF_INET6; }
  bool Valid() const { return len != 0; }
  // "a.b.c.d:port" or "[v6]:port".
  std::string String() const;
  // The address and port as bytes (the cookie is bound to them).
  std::vector<uint8_t> DstBytes() const;
  // The address alone, 4 or 16 bytes.
  std::span<const uint8_t> IPBytes() const;
  friend bool operator==(const Endpoint& a, const Endpoint& b);
};

// Parses "ip:port" or "[ip]:port" with a numeric address (what "endpoint=" lines carry).
Result<Endpoint> ParseEndpoint(std::string_view text);

// Reads up to bufs.size() datagrams; sizes[i] and eps[i] describe bufs[i]. Blocks until at least
// one arrives; fails once the bind is closed.
using ReceiveFunc = std::function<Result<size_t>(std::span<const std::span<uint8_t>> bufs,
                                                 std::span<size_t> sizes, std::span<Endpoint> eps)>;

// The UDP side.
class Bind {
 public:
  virtual ~Bind() = default;
  struct Opened {
    std::vector<ReceiveFunc> receivers;
    uint16_t port = 0;
  };
  // Opens the sockets on `port` (0: any). Open after Close opens anew.
  virtual Result<Opened> Open(uint16_t port) = 0;
  // Closes the sockets; receivers blocked in a ReceiveFunc return with an error.
  virtual Status Close() = 0;
  virtual Status SetMark(uint32_t mark) = 0;
  // Sends each buffer as one datagram to `ep`.
  virtual Status Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) = 0;
  virtual Result<Endpoint> ParseEndpoint(std::string_view text) {
    return wireguard::ParseEndpoint(text);
  }
  // Datagrams one receive or send call moves at most.
  virtual size_t BatchSize() { return 1; }
  // The open socket of one family (-1 when none), for a wrapper that pins it to an interface
  // after Open; the bind keeps owning it.
  virtual int SocketFd(bool ipv6) {
    (void)ipv6;
    return -1;
  }
  // Failures of earlier sends that come back later (an ICMP error read off a socket's error
  // queue), with the endpoint the failed datagram went to. Set before Open; the handler runs on a
  // receiving thread and must not block. A bind that learns of no such failures ignores it.
  using SendErrorHandler = std::function<void(const Error& err, const Endpoint& ep)>;
  virtual void SetSendErrorHandler(SendErrorHandler handler) { (void)handler; }
};

// The standard bind: one IPv4 and one IPv6 UDP socket, recvmmsg and sendmmsg, with UDP_SEGMENT
// on send and UDP_GRO on receive where the kernel has them (coalesced datagrams are split again
// before the engine sees them). IP_RECVERR/IPV6_RECVERR make an unreachable or refused endpoint
// surface: as the error of a later send, or, when a receiver reads the ICMP error off the error
// queue first, through the send error handler. `control` runs on each socket before it is bound
// (the daemon pins them to the primary interface there).
struct StdBindOptions {
  std::function<Status(int fd, bool ipv6)> control;
};
std::unique_ptr<Bind> NewStdBind(StdBindOptions options = {});

// The TUN side: whole IP packets, each at `offset` in its buffer (the engine keeps headroom there
// for its own header).
class Tun {
 public:
  virtual ~Tun() = default;
  // Reads up to bufs.size() packets; blocks until at least one; fails once closed.
  virtual Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                              size_t offset) = 0;
  // Writes the packets bufs[i][offset..]; one failing packet does not stop the others.
  virtual Status Write(std::span<const std::span<uint8_t>> bufs, size_t offset) = 0;
  virtual int MTU() = 0;
  virtual size_t BatchSize() { return 1; }
  // Wakes a blocked Read and lets go of the device; returns once it is let go (a kernel
  // interface is then gone), although the object itself lives on until the engine is destroyed.
  virtual Status Close() = 0;
};

// The error logger: one line per message, without a trailing newline.
using ErrorLogger = std::function<void(std::string_view line)>;

struct DeviceOptions {
  Clock* clock = nullptr;  // required
  ErrorLogger log;
  // Crypto workers; 0 means one per processor this process may run on, at most 8.
  size_t workers = 0;
  // Handshake messages waiting at which the device counts as under load (then MAC2 is asked for
  // and initiations are rate-limited per source). Tests lower it; 0 means the protocol's eighth
  // of the handshake queue.
  size_t under_load_threshold = 0;
  // The initiator's rekey time; tests shorten it (0: the protocol's 120 s).
  Duration rekey_after_time{};
  // The random part of the handshake retry time (0 to 333 ms); tests fix it.
  std::function<Duration()> jitter;
};

// Counters a test or a status reader can follow.
struct DeviceCounters {
  uint64_t mac1_failures = 0;  // handshake messages dropped before any DH work
  uint64_t handshake_dh = 0;   // handshake messages that went on to the DH work
  uint64_t cookie_replies_sent = 0;
  uint64_t cookie_replies_taken = 0;  // replies to our messages that decrypted
  uint64_t initiations_replayed = 0;  // an initiation whose timestamp was not newer
  uint64_t initiations_ratelimited = 0;
  uint64_t decrypt_failures = 0;
  uint64_t unknown_index = 0;  // a response, cookie reply or transport packet for no index of ours
  uint64_t replay_drops = 0;   // transport packets refused by the replay window
  uint64_t source_drops = 0;   // inner source address not allowed for the peer
  uint64_t tun_writes = 0;     // packets written to the TUN side
  uint64_t index_entries = 0;  // handshakes in progress and sessions held
};

class Device {
 public:
  virtual ~Device() = default;
  // Applies a set operation's lines (without the "set=1" line); the error carries the protocol's
  // errno (UAPIErrno).
  virtual Status IpcSet(std::string_view text) = 0;
  // The device's state as a get operation's lines, without the final "errno=0".
  virtual Result<std::string> IpcGet() = 0;
  virtual Status Up() = 0;
  virtual Status Down() = 0;
  // Re-opens the bind on the same port (after the network moved).
  virtual Status BindUpdate() = 0;
  // Stops every thread and timer, closes the bind and the TUN side. Once; later calls return the
  // first result.
  virtual Status Close() = 0;
  virtual DeviceCounters Counters() = 0;
};

Result<std::unique_ptr<Device>> NewDevice(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind,
                                          DeviceOptions options);

// The errno a failed IpcSet reports (the protocol's negative errno values), 0 for success.
int64_t UAPIErrno(const Error& err);

// A WireGuard configuration set to one of its server candidates: the UAPI text with its one
// "endpoint=" line (the key trimmed, before the first "=") replaced by the candidate, and the
// candidate as the only peer endpoint. Fails with "wireguard server candidate index is out of
// range", "wireguard server candidates require exactly one peer" (unless exactly one peer
// endpoint) or "wireguard server candidates require exactly one UAPI endpoint".
struct ServerCandidateSelection {
  std::string uapi_config;
  std::vector<std::string> peer_endpoints;
};
Result<ServerCandidateSelection> SelectServerCandidate(
    std::string_view uapi_config, const std::vector<std::string>& peer_endpoints,
    const std::vector<std::string>& candidates, int64_t index);

// Serves one UAPI connection (a get or a set per request, until end of file) on `fd`; the caller
// owns and closes fd.
void ServeUAPIConnection(Device& device, int fd);

}  // namespace velto::wireguard
