// velto_test_wgpeer IFNAME [--rekey-after-seconds N] [--under-load-threshold N] [--no-offload]
//
// Creates the TUN interface IFNAME in the current network namespace, runs our WireGuard engine
// over it with the standard bind, and serves the configuration protocol on
// /var/run/wireguard/IFNAME.sock (what wg talks to) until SIGTERM or SIGINT. Error lines of the
// engine go to standard error, and its counters when it ends or is sent SIGUSR1.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "engine/wireguard/tun.h"
#include "engine/wireguard/wireguard.h"

using namespace velto;
using namespace velto::wireguard;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(
        stderr,
        "usage: %s IFNAME [--rekey-after-seconds N] [--under-load-threshold N] [--no-offload]\n",
        argv[0]);
    return 2;
  }
  const std::string name = argv[1];
  DeviceOptions opts;
  opts.clock = &SystemClock::Default();
  opts.log = [](std::string_view line) { std::cerr << "wgpeer: " << line << std::endl; };
  bool offload = true;
  for (int i = 2; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--no-offload") {
      offload = false;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", flag.c_str());
      return 2;
    }
    const long v = std::stol(argv[++i]);
    if (flag == "--rekey-after-seconds") {
      opts.rekey_after_time = std::chrono::seconds(v);
    } else if (flag == "--under-load-threshold") {
      opts.under_load_threshold = static_cast<size_t>(v);
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread started below inherits the mask

  auto tun = OpenTun({.name = name, .mtu = 1420, .offload = offload});
  if (!tun) {
    std::fprintf(stderr, "wgpeer: %s\n", tun.error().Message().c_str());
    return 1;
  }
  auto dev = NewDevice(std::move(*tun), NewStdBind(), std::move(opts));
  if (!dev) {
    std::fprintf(stderr, "wgpeer: %s\n", dev.error().Message().c_str());
    return 1;
  }
  if (auto st = (*dev)->Up(); !st) {
    std::fprintf(stderr, "wgpeer: up: %s\n", st.error().Message().c_str());
    return 1;
  }

  ::mkdir("/var/run/wireguard", 0755);
  const std::string path = "/var/run/wireguard/" + name + ".sock";
  ::unlink(path.c_str());
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ::umask(0077);
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(lfd, 16) != 0) {
    std::perror("wgpeer: uapi socket");
    return 1;
  }

  // One connection at a time, as wg makes them; the signal ends the accept loop by shutting the
  // listener down.
  std::thread server([&] {
    for (;;) {
      int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR) continue;
        return;
      }
      ServeUAPIConnection(**dev, c);
      ::close(c);
    }
  });
  // The counters, for tests that check what happened inside.
  const auto print_counters = [&] {
    const DeviceCounters c = (*dev)->Counters();
    std::fprintf(stderr,
                 "wgpeer: counters mac1_failures=%llu handshake_dh=%llu cookie_replies_sent=%llu "
                 "cookie_replies_taken=%llu decrypt_failures=%llu replay_drops=%llu\n",
                 static_cast<unsigned long long>(c.mac1_failures),
                 static_cast<unsigned long long>(c.handshake_dh),
                 static_cast<unsigned long long>(c.cookie_replies_sent),
                 static_cast<unsigned long long>(c.cookie_replies_taken),
                 static_cast<unsigned long long>(c.decrypt_failures),
                 static_cast<unsigned long long>(c.replay_drops));
  };
  int sig = 0;
  while (sigwait(&set, &sig) == 0 && sig == SIGUSR1) print_counters();
  ::shutdown(lfd, SHUT_RDWR);
  server.join();
  ::close(lfd);
  ::unlink(path.c_str());
  (void)(*dev)->Close();
  print_counters();
  return 0;
}
