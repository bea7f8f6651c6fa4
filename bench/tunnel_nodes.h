// The node side of the tunnel benchmarks: small in-process servers on the project's own codecs
// (the Python test node would be the bottleneck; correctness against an independent node is the
// tests' job). Each echoes every data chunk or record back and answers the client's FIN with its
// own, so that one exchange moves the same bytes both ways. Include it in one file of a program
// (it brings alloc_counter.h).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "alloc_counter.h"

#include "cipher/chunk.h"
#include "cipher/tunnel_aead.h"
#include "engine/veltosocks/legacy_stream.h"
#include "noise/noise.h"
#include "protocol/protocol.h"
#include "v36/frames.h"
#include "v36/record.h"
#include "v36/v36.h"

namespace velto::veltosocks::bench {

inline bool ReadFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
inline bool WriteFull(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A listener on a free port of `addr` (host order; loopback unless a benchmark's namespace needs
// another).
inline int Listen(int* port, in_addr_t addr = INADDR_LOOPBACK) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(addr);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 512);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// What the node echoes, handed from the thread that reads and opens a connection's bytes to the
// thread that seals and writes them: each direction has a thread of its own, so that the node's
// crypto does not become the limit of what the pair measures. Items are [control][code]
// [length: 4 bytes][payload] in one buffer that the writer swaps out whole, so that the steady
// state allocates nothing.
class EchoQueue {
 public:
  void Push(bool control, uint8_t code, std::span<const uint8_t> p) {
    std::lock_guard l(mu_);
    const size_t at = items_.size();
    items_.resize(at + 6 + p.size());
    uint8_t* w = items_.data() + at;
    w[0] = control ? 1 : 0;
    w[1] = code;
    const uint32_t n = static_cast<uint32_t>(p.size());
    std::memcpy(w + 2, &n, 4);
    if (!p.empty()) std::memcpy(w + 6, p.data(), p.size());
    if (at == 0) cv_.notify_one();
  }
  void Close() {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_one();
  }
  // Waits for items and swaps them into *out; false once closed with nothing left.
  bool Take(std::vector<uint8_t>* out) {
    out->clear();
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return false;
    out->swap(items_);
    return true;
  }
  // Calls f(control, code, payload) for each item of a taken buffer.
  template <typename F>
  static bool ForEach(const std::vector<uint8_t>& items, F f) {
    for (size_t off = 0; off < items.size();) {
      uint32_t n;
      std::memcpy(&n, items.data() + off + 2, 4);
      if (!f(items[off] != 0, items[off + 1], std::span(items.data() + off + 6, n))) return false;
      off += 6 + n;
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint8_t> items_;
  bool closed_ = false;
};

// Runs write(items) on a thread of its own for each batch the reader pushes, until the queue is
// closed; a failed write shuts the connection down, which ends the reader too.
template <typename W>
class EchoWriter {
 public:
  EchoWriter(int fd, W write)
      : thread_([this, fd, write]() mutable {
          velto::bench::LeaveThreadUncounted();
          std::vector<uint8_t> items;
          while (queue_.Take(&items)) {
            if (!write(items)) {
              shutdown(fd, SHUT_RDWR);
              return;
            }
          }
        }) {}
  ~EchoWriter() {
    queue_.Close();
    thread_.join();
  }
  EchoQueue& queue() { return queue_; }

 private:
  EchoQueue queue_;
  std::thread thread_;
};

// One thread per accepted connection (and one more for its writing side); stops when the listener
// is shut down. The node's threads are left out of the allocation counts.
class Acceptor {
 public:
  template <typename F>
  explicit Acceptor(F serve, in_addr_t addr = INADDR_LOOPBACK) {
    fd_ = Listen(&port_, addr);
    thread_ = std::thread([this, serve] {
      for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard l(mu_);
        live_.insert(c);
        // Each connection is closed, and its thread gone, once it is served: a benchmark that
        // makes thousands of connections (repeated) must not leave their descriptors and
        // threads behind in the process that serves them.
        std::thread([this, serve, c] {
          velto::bench::LeaveThreadUncounted();
          serve(c);
          std::lock_guard l(mu_);
          live_.erase(c);
          close(c);
          if (live_.empty()) idle_.notify_all();
        }).detach();
      }
    });
  }
  ~Acceptor() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    std::unique_lock l(mu_);
    for (int c : live_) shutdown(c, SHUT_RDWR);
    idle_.wait(l, [this] { return live_.empty(); });
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::set<int> live_;  // connections being served
};

struct NodeKeys {
  uint8_t sk[32], pk[32];
  NodeKeys() {
    randombytes_buf(sk, sizeof sk);
    crypto_scalarmult_base(pk, sk);
  }
};

// The node's side of one legacy stream: opens the client's chunks, seals its own, switches to its
// ephemeral key, echoes data and answers FIN with FIN.
inline void ServeLegacy(const NodeKeys& keys, int fd) {
  const cipher::MethodSpec spec = *cipher::ResolveMethod("chacha20-ietf-poly1305");
  uint8_t pre[64];
  if (!ReadFull(fd, pre, sizeof pre)) return;
  uint8_t rx[32], tx[32], erx[32], etx[32], esk[32], epk[32], salt[32];
  if (crypto_kx_server_session_keys(rx, tx, keys.pk, keys.sk, pre) != 0) return;
  randombytes_buf(esk, 32);
  crypto_scalarmult_base(epk, esk);
  if (crypto_kx_server_session_keys(erx, etx, epk, esk, pre) != 0) return;
  randombytes_buf(salt, 32);
  auto opener = std::move(*cipher::ChunkOpener::Make(spec, rx, {pre + 32, 32}, true));
  auto sealer =
      std::move(*cipher::ChunkSealer::Make(spec, etx, std::span<const uint8_t>(salt, 32)));
  std::vector<uint8_t> out;
  out.insert(out.end(), epk, epk + 32);
  out.insert(out.end(), salt, salt + 32);
  auto seal = [&](bool control, uint8_t code, std::span<const uint8_t> p) {
    size_t at = out.size();
    out.resize(at + cipher::kHeaderRecord + p.size() + cipher::kTagSize);
    uint16_t word = control ? static_cast<uint16_t>(0x8000 | code << 8) : 600;  // no padding
    uint8_t* w = out.data() + at;
    w[0] = static_cast<uint8_t>(word >> 8);
    w[1] = static_cast<uint8_t>(word);
    w[2] = static_cast<uint8_t>(p.size() >> 8);
    w[3] = static_cast<uint8_t>(p.size());
    (void)sealer->SealRecord({w, 4}, w);
    std::memcpy(w + cipher::kHeaderRecord, p.data(), p.size());
    (void)sealer->SealRecord({w + cipher::kHeaderRecord, p.size()}, w + cipher::kHeaderRecord);
    return true;
  };
  // The writing side seals what the reading side opened; the key preamble goes out with the
  // first batch.
  EchoWriter writer(fd, [&](const std::vector<uint8_t>& items) {
    if (!EchoQueue::ForEach(items, [&](bool control, uint8_t code, std::span<const uint8_t> p) {
          if (control) return seal(true, code, {});
          for (size_t o = 0; o < p.size(); o += cipher::kMaxChunkPayload) {
            seal(false, 0, p.subspan(o, std::min(cipher::kMaxChunkPayload, p.size() - o)));
          }
          return true;
        })) {
      return false;
    }
    bool ok = WriteFull(fd, out.data(), out.size());
    out.clear();
    return ok;
  });
  bool fresh = true, have_target = false, acked = false;
  // On the thread's stack, so that the heap figure of an idle stream is the client's own.
  std::array<uint8_t, 65536> buf;
  std::vector<cipher::AEADFrame> frames;
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) return;
    size_t off = 0, end = static_cast<size_t>(n);
    while (off < end) {
      // Until the client acknowledged the ephemeral key, bytes go in one at a time: the chunks
      // after the acknowledgement need the new opener.
      size_t step = acked ? end - off : 1;
      frames.clear();
      Status st = opener->Feed({buf.data() + off, step}, &frames);
      off += step;
      if (!st && !errors::Is(st.error(), cipher::ErrAEADNeedMoreData)) return;
      for (cipher::AEADFrame& f : frames) {
        if (f.Control && f.ControlCode == 8) {
          opener = std::move(*cipher::ChunkOpener::Make(spec, erx, f.Payload(), true));
          acked = true;
          continue;
        }
        if (f.Control && f.ControlCode == 1) {
          writer.queue().Push(true, 1, {});
          have_target = false;
          continue;
        }
        if (f.Control) continue;
        std::span<const uint8_t> p = f.Payload();
        if (!have_target) {
          if (fresh) p = p.subspan(12 + p[1]);  // the auth header
          fresh = false;
          Result<protocol::ParsedTargetAddr> t = protocol::ParseTargetAddr(p);
          if (!t) return;
          p = p.subspan(t->consumed);
          have_target = true;
        }
        if (!p.empty()) writer.queue().Push(false, 0, p);
      }
      ReleaseFrames(frames);
    }
  }
}

// A thread per direction through a pipe, with splice: what comes in goes back as it comes, without
// a copy through user space, and a write that waits never holds up the reads.
inline void ServeEcho(int fd) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return;
  fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
  std::thread back([fd, in = p[0]] {
    velto::bench::LeaveThreadUncounted();
    for (;;) {
      ssize_t n = splice(in, nullptr, fd, nullptr, 1 << 20, SPLICE_F_MOVE | SPLICE_F_MORE);
      if (n <= 0) return;
    }
  });
  for (;;) {
    ssize_t n = splice(fd, nullptr, p[1], nullptr, 1 << 20, SPLICE_F_MOVE);
    if (n <= 0) break;
  }
  close(p[1]);
  back.join();
  close(p[0]);
}

// The node's side of one v36 tunnel: reads the hello, answers with the accept, moves to the
// traffic key at the client's switch record, echoes each stream's data and answers its FIN with an
// ACK and a FIN of its own.
inline void ServeV36(const noise::KeyPair& key, int fd) {
  using namespace velto::v36;
  std::vector<uint8_t> msg1(kTCPMessage1Len);
  if (!ReadFull(fd, msg1.data(), msg1.size())) return;
  if (!MaskEphemeral(msg1, TransportTCP, DirectionC2S, key.public_key)) return;
  std::vector<uint8_t> prologue(kProtocolID.begin(), kProtocolID.end());
  prologue.push_back(0);
  prologue.push_back(TransportTCP);
  noise::HandshakeConfig rc{.initiator = false, .prologue = prologue};
  rc.local_static = key;
  Result<noise::HandshakeState> hs = noise::HandshakeState::New(std::move(rc));
  std::vector<uint8_t> hello, msg2;
  if (!hs || !hs->ReadMessage(msg1, hello) || hello.size() != kTCPHelloLen) return;
  Key early = Derive(std::span(hello).subspan(54, 32), std::span(msg1).first(32), kLabelEarly);
  std::vector<uint8_t> accept(kTCPAcceptLen, 0);
  accept[0] = ProtocolVersion;
  randombytes_buf(accept.data() + 8, 32);
  Key secret;
  std::copy_n(accept.data() + 8, 32, secret.begin());
  if (!hs->WriteMessage(accept, msg2) ||
      !MaskEphemeral(msg2, TransportTCP, DirectionS2C, key.public_key)) {
    return;
  }
  TCPTrafficKeys keys = DeriveTCPTrafficKeys(secret, hs->HandshakeHash());
  if (!WriteFull(fd, msg2.data(), msg2.size())) return;
  RecordCipher rx(early), tx(keys.ServerToClient);
  WireBuffer out;
  // The writing side seals the records the reading side asks for.
  EchoWriter writer(fd, [&](const std::vector<uint8_t>& items) {
    if (!EchoQueue::ForEach(items, [&](bool, uint8_t code, std::span<const uint8_t> p) {
          return tx.SealInto(out, code, p, {}).has_value();
        })) {
      return false;
    }
    bool ok = WriteFull(fd, out.data(), out.size());
    out.clear();
    return ok;
  });
  EchoQueue& queue = writer.queue();
  bool switched = false;
  // On the thread's stack, so that heap figures are the client's own.
  std::array<uint8_t, 65536> buf;
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) return;
    size_t off = 0, end = static_cast<size_t>(n);
    while (off < end) {
      // Until the switch record, bytes go in one at a time: the records after it need the
      // traffic key.
      size_t step = switched ? end - off : 1;
      std::span<const uint8_t> in(buf.data() + off, step);
      off += step;
      for (;;) {
        Result<Record> r = rx.FeedBorrowed(in);
        in = {};
        if (!r) {
          if (errors::Is(r.error(), ErrIncomplete)) break;
          return;
        }
        std::span<const uint8_t> p = r->payload;
        switch (r->code) {
          case CodeSwitch:
            rx = RecordCipher(keys.ClientToServer);
            switched = true;
            break;
          case CodeData:
            if (!p.empty()) queue.Push(false, CodeData, p);
            break;
          case CodeFIN: {
            std::array<uint8_t, 8> g;
            std::copy_n(p.begin(), 8, g.begin());
            queue.Push(false, CodeACK, g);
            queue.Push(false, CodeFIN, g);
            break;
          }
          case CodePing:
            queue.Push(false, CodePong, {});
            break;
          default:  // OPEN, ACK, PONG
            break;
        }
        if (switched && step == 1) break;  // the rest of this read goes in under the new key
      }
    }
  }
}

}  // namespace velto::veltosocks::bench
