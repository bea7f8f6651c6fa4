// The engine's TUN side in memory: the test injects packets for the engine to read and waits for
// the packets the engine writes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/wireguard/wireguard.h"

namespace velto::wireguard::testing {

// Two queues, one for each direction, joined by one mutex and one condition variable. Inject fills
// the queue that Read drains in batches, and Write fills the queue that Next drains one packet at
// a time. Read blocks without a limit until a packet arrives or Close is called, while Next gives
// up after its timeout. Closing is permanent and stops only Read: Write still queues and Next
// still returns what was written.
class MemTun final : public Tun {
 public:
  explicit MemTun(int mtu = 1420) : mtu_(mtu) {}

  // Packets the engine will read.
  void Inject(std::vector<uint8_t> packet) {
    {
      std::lock_guard lock(mu_);
      in_.push_back(std::move(packet));
    }
    // Read and Next wait on the same condition variable for different queues, so waking a single
    // thread could pick the wrong waiter.
    cv_.notify_all();
  }
  // The next packet the engine wrote, waiting up to `timeout`.
  std::optional<std::vector<uint8_t>> Next(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !out_.empty(); })) return std::nullopt;
    auto p = std::move(out_.front());
    out_.pop_front();
    return p;
  }
  // Packets written but not yet taken by Next, not a running total.
  size_t Written() {
    std::lock_guard lock(mu_);
    return out_.size();
  }

  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !in_.empty(); });
    // Checked before the queue, so packets still waiting at close are never delivered.
    if (closed_) return Fail(ErrClosedConnection);
    size_t n = 0;
    while (n < bufs.size() && !in_.empty()) {
      auto& p = in_.front();
      // Each buffer must hold offset plus the packet; the size reported below leaves the offset
      // out.
      std::copy(p.begin(), p.end(), bufs[n].begin() + offset);
      sizes[n] = p.size();
      in_.pop_front();
      ++n;
    }
    return n;
  }
  Status Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    {
      std::lock_guard lock(mu_);
      for (auto b : bufs) out_.emplace_back(b.begin() + offset, b.end());
    }
    cv_.notify_all();
    return {};
  }
  int MTU() override { return mtu_; }
  size_t BatchSize() override { return 16; }
  Status Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return {};
  }

 private:
  int mtu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> in_;
  std::deque<std::vector<uint8_t>> out_;
  bool closed_ = false;
};

// An IPv4 UDP-like packet (protocol 17, no checksum) from src to dst carrying `payload`.
inline std::vector<uint8_t> IPv4Packet(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst,
                                       std::string_view payload) {
  std::vector<uint8_t> p(20 + payload.size());
  p[0] = 0x45;
  // The IPv4 length includes the header: a 300-byte payload gives 320, stored as 1, 64.
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

inline std::vector<uint8_t> IPv6Packet(std::array<uint8_t, 16> src, std::array<uint8_t, 16> dst,
                                       std::string_view payload) {
  std::vector<uint8_t> p(40 + payload.size());
  // Unlike IPv4, the length leaves out the 40-byte header: a 300-byte payload is stored as 1, 44.
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>(payload.size() >> 8);
  p[5] = static_cast<uint8_t>(payload.size());
  p[6] = 17;
  p[7] = 64;
  std::copy(src.begin(), src.end(), p.begin() + 8);
  std::copy(dst.begin(), dst.end(), p.begin() + 24);
  std::copy(payload.begin(), payload.end(), p.begin() + 40);
  return p;
}

}  // namespace velto::wireguard::testing
