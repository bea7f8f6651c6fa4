// A dnsmasq on 127.0.0.1 and a free port for a benchmark program, started with the records or
// options given (and on the CPUs of a taskset list, where one is given) and ended with the object
// (and with the program: it runs under a parent-death signal).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cpu_sets.h"

extern char** environ;

namespace velto::bench {

class DnsmasqServer {
 public:
  explicit DnsmasqServer(const std::vector<std::string>& options, const std::string& cpus = {}) {
    port_ = FreePort();
    std::vector<std::string> argv = {"setpriv",
                                     "--pdeathsig",
                                     "KILL",
                                     "--",
                                     "dnsmasq",
                                     "--keep-in-foreground",
                                     "--conf-file=/dev/null",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--bind-interfaces",
                                     "--listen-address=127.0.0.1",
                                     "--pid-file=",
                                     "--user=root",
                                     "--group=root",
                                     "--port=" + std::to_string(port_)};
    argv.insert(argv.end(), options.begin(), options.end());
    argv = OnCpus(cpus, std::move(argv));
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (port_ == 0 || posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
      std::fprintf(stderr, "cannot start dnsmasq\n");
      pid_ = -1;
      return;
    }
    for (int i = 0; i < 500 && !Listening(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~DnsmasqServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  uint16_t port() const { return port_; }
  bool ok() const { return pid_ > 0; }

 private:
  // A port free for both UDP and TCP: dnsmasq listens on both, and a TCP socket of another
  // program on the UDP port the kernel picked makes it fail to start.
  static uint16_t FreePort() {
    for (int attempt = 0; attempt < 64; attempt++) {
      const uint16_t port = BoundPort(SOCK_DGRAM, 0);
      if (port != 0 && BoundPort(SOCK_STREAM, port) == port) return port;
    }
    return 0;
  }
  // The port a socket of the type bound on 127.0.0.1 (port 0: one the kernel picks) got, or 0.
  static uint16_t BoundPort(int type, uint16_t want) {
    int s = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(want);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    close(s);
    return port;
  }
  bool Listening() const {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
  }
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace velto::bench
