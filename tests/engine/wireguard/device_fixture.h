// Two engines over in-memory TUN sides and loopback UDP, on one fake clock.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/hex.h"
#include "engine/wireguard/mem_tun.h"
#include "engine/wireguard/wireguard.h"
#include "noise/noise.h"
#include "support/wait.h"

namespace velto::wireguard::testing {

using namespace std::chrono_literals;

struct Node {
  MemTun* tun = nullptr;
  std::unique_ptr<Device> dev;
  noise::KeyPair key;
  uint16_t port = 0;

  std::string Pub() const { return hex::Encode(key.public_key); }
  std::string Priv() const { return hex::Encode(key.private_key); }
  // One key of the get text ("" when missing); for a peer's key, the first peer's value.
  std::string Get(const std::string& k) {
    auto text = dev->IpcGet();
    EXPECT_TRUE(text);
    std::string want = k + "=";
    size_t pos = 0;
    while (text && pos < text->size()) {
      size_t nl = text->find('\n', pos);
      std::string line = text->substr(pos, nl - pos);
      pos = nl + 1;
      if (line.rfind(want, 0) == 0) return line.substr(want.size());
    }
    return "";
  }
  uint64_t GetU(const std::string& k) {
    std::string v = Get(k);
    return v.empty() ? 0 : std::stoull(v);
  }
};

class TwoDevices : public ::testing::Test {
 protected:
  Node Make(DeviceOptions opts = {}) {
    Node n;
    auto kp = noise::GenerateKeyPair();
    EXPECT_TRUE(kp);
    n.key = *kp;
    auto tun = std::make_unique<MemTun>();
    n.tun = tun.get();
    opts.clock = &clock_;
    if (!opts.jitter) opts.jitter = [] { return 100ms; };
    opts.workers = 2;
    auto dev = NewDevice(std::move(tun), NewStdBind(), std::move(opts));
    EXPECT_TRUE(dev);
    n.dev = std::move(*dev);
    EXPECT_TRUE(n.dev->IpcSet("private_key=" + n.Priv() + "\nlisten_port=0\n"));
    EXPECT_TRUE(n.dev->Up());
    n.port = static_cast<uint16_t>(n.GetU("listen_port"));
    EXPECT_NE(n.port, 0);
    return n;
  }

  // a knows b at its endpoint; b learns a's from the handshake. a is 10.0.0.1 and fd00::1, b is
  // 10.0.0.2 and fd00::2.
  void Pair(Node& a, Node& b, bool b_knows_a_endpoint = false) {
    ASSERT_TRUE(a.dev->IpcSet("public_key=" + b.Pub() +
                              "\nendpoint=127.0.0.1:" + std::to_string(b.port) +
                              "\nallowed_ip=10.0.0.2/32\nallowed_ip=fd00::2/128\n"));
    std::string bs = "public_key=" + a.Pub() + "\nallowed_ip=10.0.0.1/32\nallowed_ip=fd00::1/128\n";
    if (b_knows_a_endpoint) bs += "endpoint=127.0.0.1:" + std::to_string(a.port) + "\n";
    ASSERT_TRUE(b.dev->IpcSet(bs));
  }

  void TearDown() override {
    // Devices close before the clock goes.
    for (Node* n : {&a_, &b_}) {
      if (n->dev) (void)n->dev->Close();
    }
  }

  FakeClock clock_;
  Node a_, b_;
};

inline std::vector<uint8_t> AtoB(std::string_view payload) {
  return IPv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, payload);
}
inline std::vector<uint8_t> BtoA(std::string_view payload) {
  return IPv4Packet({10, 0, 0, 2}, {10, 0, 0, 1}, payload);
}

}  // namespace velto::wireguard::testing
