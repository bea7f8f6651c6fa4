// The v36 UDP benchmarks' in-process peer and the client side of one association with it: the
// association is set up with known keys, as a handshake would leave it (the handshake itself is
// in bench_v36). The peer answers each datagram with one packet sealed for the session's flow, as
// a node relaying to an echo target would, or reflects the datagram; it seals with the raw
// primitives on stack buffers and allocates nothing.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "base/asio_context.h"
#include "engine/veltosocks/client.h"
#include "engine/veltosocks/udp_conn.h"
#include "engine/veltosocks/v36_association.h"
#include "v36/packet.h"
#include "v36/v36.h"

namespace velto::veltosocks::bench {

namespace asio = boost::asio;

constexpr uint32_t kAssociation = 0x0a0b0c0d;
constexpr uint32_t kFlow = 1;

inline v36::Key Fill(uint8_t seed) {
  v36::Key k;
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(seed + 3 * i);
  return k;
}
const v36::Key kServerKey = Fill(1);
const v36::Key kRxRoot = Fill(2);  // node to client
const v36::Key kTxRoot = Fill(3);

// Answers every datagram: with a sealed type-1 packet of `replySize` data bytes from
// 127.0.0.1:7, or with the datagram itself. setSeal switches between the two, so that a pair
// whose halves run one after the other can meet the same peer thread: round trips one at a time
// wait mostly on waking the peer, and two peer threads placed apart would give the halves
// different wake-up costs, and their ratio a swing from run to run that is not theirs.
class Peer {
 public:
  explicit Peer(bool seal) : seal_(seal) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    flowKey_ = v36::DeriveFlowKey(kRxRoot, kFlow);
    v36::Key h = v36::DeriveHeaderKey(kServerKey, v36::DirectionS2C);
    header_ = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(header_, EVP_aes_256_ecb(), nullptr, h.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(header_, 0);
    thread_ = std::thread([this] { Run(); });
  }
  ~Peer() {
    stop_.store(true);
    int s = socket(AF_INET, SOCK_DGRAM, 0);  // wakes the reader
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(s);
    thread_.join();
    close(fd_);
    EVP_CIPHER_CTX_free(header_);
  }
  int port() const { return port_; }
  void setReplySize(size_t n) { replySize_.store(n); }
  void setSeal(bool seal) { seal_.store(seal); }

 private:
  void Run() {
    uint8_t in[65536], out[65536];
    for (;;) {
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 0 || stop_.load()) return;
      size_t len = static_cast<size_t>(n);
      const uint8_t* reply = in;
      if (seal_.load()) {
        len = Seal(out);
        reply = out;
      }
      sendto(fd_, reply, len, 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }
  size_t Seal(uint8_t* out) {
    const uint64_t number = counter_++;
    uint8_t plain[16];
    for (int i = 0; i < 4; i++) plain[i] = uint8_t(kAssociation >> (24 - 8 * i));
    for (int i = 0; i < 4; i++) plain[4 + i] = uint8_t(kFlow >> (24 - 8 * i));
    for (int i = 0; i < 8; i++) plain[8 + i] = uint8_t(number >> (56 - 8 * i));
    int l = 0;
    EVP_EncryptUpdate(header_, out, &l, plain, 16);
    uint8_t* body = out + 16;
    const uint8_t source[7] = {1, 127, 0, 0, 1, 0, 7};
    const size_t data = replySize_.load();
    std::memcpy(body, source, sizeof source);
    std::memset(body + sizeof source, 'y', data);
    body[sizeof source + data] = v36::PacketDatagram;
    const size_t plainLen = sizeof source + data + 1;
    uint8_t nonce[12] = {};
    std::memcpy(nonce + 4, plain + 8, 8);
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(
        body, body + plainLen, nullptr, body, plainLen, plain, 16, nullptr, nonce, flowKey_.data());
    return 16 + plainLen + 16;
  }

  std::atomic<bool> seal_;
  int fd_ = -1;
  int port_ = 0;
  v36::Key flowKey_;
  EVP_CIPHER_CTX* header_ = nullptr;
  uint64_t counter_ = 0;
  std::atomic<size_t> replySize_{64};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A host without probes, workers or upstream switches: the benchmark drives one session.
class BenchHost final : public v36UDPHost {
 public:
  BenchHost(EndpointConfig cfg, asio::any_io_executor ex, v36Client* v36, traffic::Counter* traffic)
      : cfg_(std::move(cfg)), ex_(std::move(ex)), v36_(v36), traffic_(traffic) {}
  const EndpointConfig& cfg() const override { return cfg_; }
  Clock& clock() const override { return SystemClock::Default(); }
  boost::asio::any_io_executor executor() const override { return ex_; }
  v36Client* v36() const override { return v36_; }
  traffic::Counter& traffic() const override { return *traffic_; }
  bool spawn(std::function<boost::asio::awaitable<void>(Context)>) const override { return false; }
  std::shared_ptr<void> keepAlive() const override { return nullptr; }
  udpUpstreamPick pick() const override { return {}; }
  void withUDPLocked(const std::function<void(const udpUpstreamPick&)>& fn) const override {
    fn(udpUpstreamPick{});
  }
  boost::asio::awaitable<Result<std::shared_ptr<UDPConn>>> dialCandidate(
      Context, std::string) const override {
    co_return Fail(ErrClosedConnection);
  }
  void socketFailed(const udpUpstreamPick&, const Error&) const override {}
  void replied(const udpUpstreamPick&) const override {}
  void closedWithoutReply(const udpUpstreamPick&) const override {}
  void received(const udpUpstreamPick&) const override {}
  bool retired(const udpUpstreamPick&) const override { return false; }
  bool probesOverUDP() const override { return false; }
  void watchSilence(const udpUpstreamPick&,
                    const std::shared_ptr<udpSilenceWatch>&) const override {}

 private:
  EndpointConfig cfg_;
  asio::any_io_executor ex_;
  v36Client* v36_;
  traffic::Counter* traffic_;
};

// The client of one association with a sealing peer, and the sessions on its flow 1.
class V36UDPRig {
 public:
  // The sessions' sockets run on `sockets` (io when none), as a client's run on its datagram
  // executor.
  V36UDPRig(asio::io_context& io, int sealing_port,
            std::optional<asio::any_io_executor> sockets = std::nullopt)
      : io_(io), sockets_(sockets.value_or(io.get_executor())), port_(sealing_port) {
    EndpointConfig c;
    c.SSVersion = 36;
    c.Server = "127.0.0.1";
    c.ServerPort = sealing_port;
    c.ServerPublicKey.assign(kServerKey.begin(), kServerKey.end());
    c.AuthUID = 1;
    c.AuthKey.assign(24, 5);
    client_ = *clientImpl::New(io.get_executor(), nullptr, c, SystemClock::Default());
    v36_ = std::make_unique<v36Client>(*client_);
    host_ =
        std::make_shared<BenchHost>(client_->config(), io.get_executor(), v36_.get(), &traffic_);
  }
  // The rig client's normalised configuration (a client of its own for the same peer).
  const EndpointConfig& Config() const { return client_->config(); }
  // A session on flow 1 of an association that a handshake with the sealing peer would make.
  std::shared_ptr<v36Datagram> Session() {
    auto a = std::make_shared<v36Association>(
        host_, *v36::HeaderCipher::New(v36::DirectionS2C, kServerKey),
        *v36::HeaderCipher::New(v36::DirectionC2S, kServerKey));
    a->id = kAssociation;
    a->rxRoot = kRxRoot;
    a->txRoot = kTxRoot;
    a->budget = 65507;
    a->recvBudget = host_->cfg().V36RecvBudget;
    a->control = Dial();
    auto d = std::make_shared<v36Datagram>(a, udpUpstreamPick{}, Dial(), 1, kFlow, std::nullopt);
    std::lock_guard l(a->mu);
    a->nextFlow = kFlow + 1;
    a->flows[kFlow] = d;
    std::lock_guard vl(v36_->mu);
    ++a->members;
    return d;
  }

 private:
  std::shared_ptr<UDPConn> Dial() {
    // Dialled on a context of its own: a session is opened from the thread its socket will run
    // on (the proxy's relay opens one at its first datagram), which must not wait on itself.
    asio::io_context dialing;
    auto f = asio::co_spawn(
        dialing, DialUDP(Context::Background(), sockets_, "127.0.0.1:" + std::to_string(port_), {}),
        asio::use_future);
    dialing.run();
    Result<std::shared_ptr<NetConn>> c = f.get();
    return c ? std::dynamic_pointer_cast<UDPConn>(*c) : nullptr;
  }

  asio::io_context& io_;
  asio::any_io_executor sockets_;
  int port_;
  std::shared_ptr<clientImpl> client_;
  std::unique_ptr<v36Client> v36_;
  traffic::Counter traffic_;
  std::shared_ptr<v36UDPHost> host_;
};

}  // namespace velto::veltosocks::bench
