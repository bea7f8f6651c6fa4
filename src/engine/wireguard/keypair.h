// One session's transport keys with its send counter and receive window, and a peer's three
// keypairs (previous, current, next): the responder keeps a fresh session as "next" until the
// initiator's first data under it confirms it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "base/time.h"
#include "engine/wireguard/primitives.h"
#include "engine/wireguard/replay.h"

namespace velto::wireguard {

class Peer;

struct Keypair {
  Key32 send{};
  Key32 receive{};
  std::atomic<uint64_t> send_nonce{0};
  std::mutex replay_mu;
  ReplayFilter replay;
  MonoTime created{};
  bool is_initiator = false;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  Peer* peer = nullptr;  // the peer outlives its keypairs' use: it drops them before it goes

  ~Keypair() {
    Wipe(send.data(), send.size());
    Wipe(receive.data(), receive.size());
  }
};

struct Keypairs {
  std::mutex mu;
  std::shared_ptr<Keypair> previous;
  std::shared_ptr<Keypair> current;
  std::shared_ptr<Keypair> next;

  std::shared_ptr<Keypair> Current() {
    std::lock_guard lock(mu);
    return current;
  }
};

}  // namespace velto::wireguard
