// A v36 node for the proxy benchmarks that relays each stream to a target instead of echoing it:
// every OPEN, whatever name it carries, goes to one loopback port (the benchmark's origin), as a
// node would reach the named host. Built on the project's own codec like the echo nodes in
// tunnel_nodes.h; the target is read on a thread of its own so that both directions move at once.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tunnel_nodes.h"
#include "v36/frames.h"
#include "v36/wire.h"

namespace velto::veltosocks::bench {

inline int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The node's side of one v36 tunnel carrying relayed streams, one after another.
inline void ServeV36Relay(const noise::KeyPair& key, int target_port, int fd) {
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
  RecordCipher rx(early);

  // Records to the client come from both threads (data and FIN from the target's reader, ACK
  // and PONG from this one), sealed in turn under one lock and written in that order by a writer
  // thread of their own: a node relays on more than one core, and a single thread that read the
  // target, sealed and wrote would be as busy as the client it serves (it was, at about 96 % of a
  // core), so that the pair measured the node as much as the client.
  struct Sender {
    Sender(const Key& k, int f) : tx(k), fd(f), writer([this] { WriteLoop(); }) {}
    ~Sender() {
      {
        std::lock_guard l(qmu);
        closing = true;
      }
      qcv.notify_all();
      writer.join();
    }
    std::mutex seal_mu;  // orders sealing and queueing
    RecordCipher tx;
    std::mutex qmu;
    std::condition_variable qcv;
    std::deque<WireBuffer> queue, spare;   // under qmu
    bool failed = false, closing = false;  // under qmu
    int fd;
    std::thread writer;

    bool Send(uint8_t code, std::span<const uint8_t> p) {
      std::lock_guard s(seal_mu);
      WireBuffer out;
      {
        std::unique_lock l(qmu);
        // A few sealed chunks ahead of the socket at most.
        qcv.wait(l, [&] { return failed || queue.size() < 4; });
        if (failed) return false;
        if (!spare.empty()) {
          out = std::move(spare.front());
          spare.pop_front();
        }
      }
      out.clear();
      for (size_t o = 0; o == 0 || o < p.size(); o += kMaxRecordPayload) {
        auto part = p.subspan(o, std::min(kMaxRecordPayload, p.size() - o));
        if (!tx.SealInto(out, code, part, {})) return false;
      }
      {
        std::lock_guard l(qmu);
        queue.push_back(std::move(out));
      }
      qcv.notify_all();
      return true;
    }
    void WriteLoop() {
      std::unique_lock l(qmu);
      for (;;) {
        qcv.wait(l, [&] { return closing || !queue.empty(); });
        if (queue.empty()) return;
        WireBuffer b = std::move(queue.front());
        queue.pop_front();
        const bool skip = failed;  // after a failed write, what is left is only given back
        l.unlock();
        const bool ok = skip || WriteFull(fd, b.data(), b.size());
        l.lock();
        spare.push_back(std::move(b));
        if (!ok) failed = true;
        qcv.notify_all();
      }
    }
  };
  auto sender = std::make_shared<Sender>(keys.ServerToClient, fd);

  int target = -1;
  std::thread down;  // the target's bytes to the client, then FIN
  std::array<uint8_t, 8> gen{};
  auto end_stream = [&] {
    if (target >= 0) shutdown(target, SHUT_RDWR);
    if (down.joinable()) down.join();
    if (target >= 0) close(target);
    target = -1;
  };
  bool switched = false;
  // On the thread's stack, so that heap figures are the client's own.
  std::array<uint8_t, 65536> buf;
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    size_t off = 0, end = static_cast<size_t>(n);
    bool failed = false;
    while (off < end && !failed) {
      // Until the switch record, bytes go in one at a time: the records after it need the
      // traffic key.
      size_t step = switched ? end - off : 1;
      std::span<const uint8_t> in(buf.data() + off, step);
      off += step;
      for (;;) {
        Result<Record> r = rx.FeedBorrowed(in);
        in = {};
        if (!r) {
          if (!errors::Is(r.error(), ErrIncomplete)) failed = true;
          break;
        }
        std::span<const uint8_t> p = r->payload;
        switch (r->code) {
          case CodeSwitch:
            rx = RecordCipher(keys.ClientToServer);
            switched = true;
            break;
          case CodeOpen: {
            Result<OpenRequest> o = ParseOpen(p);
            if (!o) {
              failed = true;
              break;
            }
            end_stream();
            wire::Put64(gen.data(), o->generation);
            target = ConnectLoopback(target_port);
            if (target < 0 || !WriteFull(target, o->first.data(), o->first.size())) {
              failed = true;
              break;
            }
            down = std::thread([sender, t = target, g = gen] {
              std::vector<uint8_t> b(262144);
              for (;;) {
                ssize_t got = read(t, b.data(), b.size());
                if (got <= 0) break;
                if (!sender->Send(CodeData, std::span(b.data(), static_cast<size_t>(got)))) return;
              }
              (void)sender->Send(CodeFIN, g);
            });
            break;
          }
          case CodeData:
            if (!p.empty() && (target < 0 || !WriteFull(target, p.data(), p.size()))) {
              failed = true;
            }
            break;
          case CodeFIN:
            if (target >= 0) shutdown(target, SHUT_WR);
            if (!sender->Send(CodeACK, gen)) failed = true;
            break;
          case CodePing:
            if (!sender->Send(CodePong, {})) failed = true;
            break;
          default:  // ACK, PONG
            break;
        }
        if (failed || (switched && step == 1)) break;  // the rest goes in under the new key
      }
    }
    if (failed) break;
  }
  shutdown(fd, SHUT_RDWR);
  end_stream();
}

// The origin's file: `size` bytes (a whole number of MiB) of a fixed pattern at `path`.
inline bool WriteBigFile(const std::string& path, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<uint8_t> block(1 << 20);
  for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<uint8_t>(i * 131 + 7);
  bool written = true;
  for (size_t at = 0; at < size && written; at += block.size()) {
    written = WriteFull(fd, block.data(), block.size());
  }
  close(fd);
  return written;
}

// The origin's side of one request: the request read, then `size` bytes of `file` sent with
// sendfile as the whole answer; the connection is then held until the client closes it.
inline void ServeFile(int file, size_t size, int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                       "\r\nConnection: close\r\n\r\n";
  if (!WriteFull(fd, reinterpret_cast<const uint8_t*>(answer.data()), answer.size())) return;
  off_t off = 0;
  while (static_cast<size_t>(off) < size) {
    if (sendfile(fd, file, &off, size - static_cast<size_t>(off)) <= 0) return;
  }
  shutdown(fd, SHUT_WR);
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

// The child process of a stream benchmark: the origin serving the first `size` bytes of `path`
// and a v36 node relaying each stream to the origin, both listening on `addr`. Prints
// "<origin port> <node port>" and serves until its standard input closes.
inline int RunOriginAndNode(const char* path, size_t size, const noise::KeyPair& key,
                            in_addr_t addr) {
  // A client that stops reading early (a failed or aborted download) closes its side while the
  // origin or the relay still sends: that must end the one connection, not the whole child.
  signal(SIGPIPE, SIG_IGN);
  int file = open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) return 1;
  Acceptor origin([file, size](int fd) { ServeFile(file, size, fd); }, addr);
  const int origin_port = origin.port();
  Acceptor node([key, origin_port](int fd) { ServeV36Relay(key, origin_port, fd); }, addr);
  std::printf("%d %d\n", origin.port(), node.port());
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  _exit(0);  // the connection threads end with the process
}

}  // namespace velto::veltosocks::bench
