// Writes settings into the per-user state of the environment it runs in (the XDG folders it is
// given), through the project's Store, so its lock and atomic replace apply as for the daemon:
//
//   velto_test_state_writer --transport proxy --listen 127.0.0.1:18080 --kill-switch on
//       --local-network direct
//
// Until the mode route exists, this is how the end-to-end harness chooses the transport and the
// local listeners of a fresh daemon. Exits 0 when the state was written; prints why otherwise.
#include <cstdio>
#include <string>
#include <vector>

#include "config/config.h"
#include "state/store.h"

int main(int argc, char** argv) {
  using namespace velto;
  std::string transport, listen, kill_switch, local_network;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--transport") {
      transport = argv[i + 1];
    } else if (flag == "--listen") {
      listen = argv[i + 1];
    } else if (flag == "--local-network") {  // direct or protected
      local_network = argv[i + 1];
    } else if (flag == "--kill-switch") {  // on, lockdown or off
      kill_switch = argv[i + 1];
      if (kill_switch != "on" && kill_switch != "lockdown" && kill_switch != "off") {
        std::fprintf(stderr, "unknown kill switch %s\n", kill_switch.c_str());
        return 2;
      }
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  Result<config::Paths> paths = config::ResolvePaths();
  if (!paths) {
    std::fprintf(stderr, "%s\n", paths.error().Message().c_str());
    return 1;
  }
  if (Status st = config::EnsurePaths(*paths); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  state::Store store(*paths, SystemClock::Default());
  Result<state::PersistentState> saved = store.Update([&](state::PersistentState& st) -> Status {
    if (!transport.empty()) st.Mode.Transport = transport;
    if (!local_network.empty() && !st.Mode.SetLocalNetwork(local_network)) {
      return Fail(Error::New("unknown local network " + local_network));
    }
    if (!kill_switch.empty()) {
      st.KillSwitch.Enabled = kill_switch != "off";
      st.KillSwitch.Mode = kill_switch == "lockdown" ? "lockdown" : "";
    }
    if (!listen.empty()) {
      st.ProxyListeners = {{"local-socks", "socks5", listen}, {"local-http", "http", listen}};
    }
    return Status{};
  });
  if (!saved) {
    std::fprintf(stderr, "%s\n", saved.error().Message().c_str());
    return 1;
  }
  return 0;
}
